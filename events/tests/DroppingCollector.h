#pragma once
// A TCP collector of our own, for what rsyslog cannot show: a peer that goes away in the middle of a stream.

namespace Vexil::test {

// A collector that goes away after `first` records and comes back. Mode "shutdown": it closes its side and reads on
// until the agent closes the connection (records keep coming meanwhile). Mode "close": it closes the connection and
// its listener at once, then writes the marker file; given a go file, it waits for that file before it closes, so a
// test can choose the moment. Either way it listens again after a moment and reads until it has `total` distinct
// records, then prints the records of both connections as JSON.
inline const char* const droppingCollector = R"PY(
import json, os, socket, sys, time
port, first, total, mode, marker = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
go = sys.argv[6] if len(sys.argv) > 6 else None

def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    s.settimeout(20)
    return s

def lines(data):
    return [l for l in data.decode().split("\n")[:-1] if l]

s = listen()
c, _ = s.accept()
c.settimeout(20)
data = b""
while data.count(b"\n") < first:
    chunk = c.recv(65536)
    if not chunk:
        break
    data += chunk
if go:
    deadline = time.monotonic() + 20
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.005)
if mode == "shutdown":
    c.shutdown(socket.SHUT_WR)
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
c.close()
s.close()
open(marker, "w").close()
before = lines(data)
time.sleep(0.3)

s = listen()
c, _ = s.accept()
c.settimeout(20)
data = b""
while len(set(before) | set(lines(data))) < total:
    chunk = c.recv(65536)
    if not chunk:
        break
    data += chunk
print(json.dumps({"first": before, "second": lines(data)}))
)PY";

}  // namespace Vexil::test
