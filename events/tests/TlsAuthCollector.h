#pragma once
// The collector's side of the TLS_AUTH exchange, written from the message description with Python's ssl module and
// `cryptography`, so that our destination meets an implementation that is not its own.
//
// Argument: a JSON object with port, cert, key (PEM files), authKey (the collector's key), constant (the derivation
// pad), iv and aad (the fixed parameters of the message encryption), groups (PEM files of the 2048- and 3072-bit
// groups) and plan: one step per connection it accepts, in order:
//   "good:N"   answer properly, check message C, then read records until N distinct ones have come over all
//              connections, and close
//   "close"    close right after message A
//   "stall"    never answer; read until the destination closes
//   "reply"    answer with a proper public value (under the collector's own key), then read until closed
//   "value:X"  answer with value X ("p-1" and "p" name the modulus of the group), then read until closed
// It prints JSON: per connection whether A could be read, the bits of A's value, whether C checked, and every byte
// that arrived after the exchange; the keys and secrets it used, so a test can look for them in the agent's log.
namespace Vexil::test {

inline const char* const tlsAuthCollector = R"PY(
import hashlib, json, socket, ssl, sys, uuid
from cryptography.hazmat.primitives.asymmetric import dh
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import load_pem_parameters

conf = json.loads(sys.argv[1])
iv = bytes.fromhex(conf["iv"])
aad = conf["aad"].encode()
pad = bytes.fromhex(conf["constant"][:64])
groups = sorted((load_pem_parameters(open(p, "rb").read()) for p in conf["groups"]),
                key=lambda g: g.parameter_numbers().p)

def derive(text):
    digest = hashlib.sha256(text.encode()).hexdigest().encode()
    return bytes((digest[i] + pad[i]) % 256 for i in range(32))

def message(key, value):
    uid = str(uuid.uuid4())
    plain = "\n".join([value, uid, hashlib.sha256((value + uid).encode()).hexdigest()]).encode()
    plain += b"\0" * (-len(plain) % 32)
    return AESGCM(key).encrypt(iv, plain, aad).hex().upper().encode() + b"\n"

def read_message(key, line):
    try:
        plain = AESGCM(key).decrypt(iv, bytes.fromhex(line.strip().decode()), aad)
    except Exception:
        return None
    fields = [f for f in plain.split(b"\0")[0].decode().split("\n") if f]
    if len(fields) != 3 or hashlib.sha256((fields[0] + fields[1]).encode()).hexdigest() != fields[2]:
        return None
    return fields[0]

def group_for(value):
    # The smallest group whose modulus exceeds the value: a 3072-bit group's value is above 2^2048 but for a
    # vanishing chance.
    return next((g for g in groups if g.parameter_numbers().p > value), groups[-1])

def rest(stream):
    data = b""
    try:
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            data += chunk
    except (OSError, ssl.SSLError):
        pass
    return data.decode(errors="replace")

def hang_up(conn, stream):
    # The socket stays open while its file object lives.
    stream.close()
    conn.close()

token_key = derive(conf["authKey"])
out = {"connections": [], "token_key": token_key.hex().upper(), "secrets": []}
seen = set()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(conf["cert"], conf["key"])
listener = socket.create_server(("127.0.0.1", conf["port"]))
listener.settimeout(30)
for step in conf["plan"]:
    kind, _, arg = step.partition(":")
    raw, _ = listener.accept()
    raw.settimeout(30)
    entry = {"a_ok": False, "a_bits": 0, "c_ok": None, "after": ""}
    out["connections"].append(entry)
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as e:
        entry["after"] = "handshake failed: " + str(e)
        raw.close()
        continue
    stream = conn.makefile("rb")
    offer = read_message(token_key, stream.readline(65536))
    if offer is not None:
        entry["a_ok"] = True
        entry["a_bits"] = int(offer).bit_length()
    params = group_for(int(offer)) if offer is not None else groups[-1]
    p = params.parameter_numbers().p
    if kind == "close":
        hang_up(conn, stream)
        continue
    if kind == "stall":
        entry["after"] = rest(stream)
        hang_up(conn, stream)
        continue
    private = params.generate_private_key()
    mine = str(private.public_key().public_numbers().y)
    if kind == "value":
        mine = {"p-1": str(p - 1), "p": str(p)}.get(arg, arg)
    conn.sendall(message(token_key, mine))
    if kind == "good":
        peer = dh.DHPublicNumbers(int(offer), params.parameter_numbers()).public_key()
        shared = str(int.from_bytes(private.exchange(peer), "big"))
        proof = hashlib.sha256(shared.encode()).hexdigest()
        out["secrets"] += [shared, proof]
        entry["c_ok"] = read_message(derive(mine), stream.readline(65536)) == proof
        while len(seen) < int(arg):
            line = stream.readline(65536)
            if not line:
                break
            seen.add(line)
            entry["after"] += line.decode(errors="replace")
    else:
        entry["after"] = rest(stream)
    hang_up(conn, stream)
listener.close()
print(json.dumps(out))
)PY";

}  // namespace Vexil::test
