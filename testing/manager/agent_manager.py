# A test agent manager: HTTPS on 127.0.0.1 with the certificate it is given, the manager's API answered from a
# scenario (a JSON file read again at every request, so a test can change it while the agent runs), and every
# request recorded as one JSON line (method, path, headers, body, whether the answer was sent, the time it came in).
#
# Usage: agent_manager.py CERT KEY PORT_FILE LOG_FILE SCENARIO_FILE [PORT]
#
# Scenario members (all optional):
#   authKey          the manager's key; version, connect, reconnect, ping and the report need "Vexil:<key>"
#   apiVersion       answer of /api/version (default 1)
#   token            the token connect and reconnect hand out (default "manager-token-1")
#   issuedToken      the token they hand out instead, while the other requests still need token
#   nextPing         "hh:mm:ss" (default "00:00:01")
#   action           "none" or "upgrade" (default "none"); upgradeVersion the version of an upgrade
#   upgradeVersions  versions the upgrade answers name in turn, the next one after each failure report (instead of
#                    upgradeVersion)
#   repeatUpgrade    true: the upgrade is asked for on every ping, also after a failure report (by default a report
#                    makes the pings answer "none")
#   register         the members of the 201 answer to a registration
#   configs          answers of the config request in turn, the last one repeated
#   release          the "data" of the release answer
#   files            hash -> path of the file the download of that hash serves
#   chunkSize        the chunk size the download answers with (default: the one asked for)
#   truncate         hash -> bytes left out at the end of that file
#   neverFinal       hashes whose download never says "final" (chunks past the end are empty)
#   fixedIndex       hash -> the chunk that download answers every request with (its own index), never final
#   endless          hashes whose download answers every index with a full chunk of filler, never final
#   hang             request kinds never answered ("download", "ping", ...); hangHashes: downloads never answered
#   hangFromIndex    hash -> the first chunk index of that download never answered
#   delay            request kind -> seconds to wait before the answer
#   status           request kind -> HTTP status answered instead
import base64, json, os, re, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, port_file, log_file, scenario_file = sys.argv[1:6]
port = int(sys.argv[6]) if len(sys.argv) > 6 else 0
lock = threading.Lock()
served_configs = [0]
reported = [0]


def scenario():
    with open(scenario_file) as f:
        return json.load(f)


def kind_of(path):
    if path == '/api/version':
        return 'version', []
    if path == '/api/v1/connect':
        return 'connect', []
    rules = [('reconnect', r'^/api/v1/([^/]*)/reconnect$'),
             ('ping', r'^/api/v1/([^/]*)/([^/]*)/ping$'),
             ('register', r'^/api/v1/([^/]*)/([^/]*)/agents$'),
             ('config', r'^/api/v1/([^/]*)/([^/]*)/agents/([^/]*)/config$'),
             ('acknowledge', r'^/api/v1/([^/]*)/([^/]*)/agents/([^/]*)/config/acknowledge$'),
             ('release', r'^/api/v1/([^/]*)/([^/]*)/release/([^/]*)/([^/]*)$'),
             ('download', r'^/api/v1/([^/]*)/([^/]*)/download/([0-9a-fA-F]+)$'),
             ('upgrade', r'^/api/v1/([^/]*)/([^/]*)/upgrade$')]
    for kind, rule in rules:
        m = re.match(rule, path)
        if m:
            return kind, list(m.groups())
    return 'unknown', []


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

    def log_message(self, *args):
        pass

    def record(self, kind, body, answered):
        with lock, open(log_file, 'a') as log:
            log.write(json.dumps({'kind': kind, 'method': self.command, 'path': self.path,
                                  'headers': {k.lower(): v for k, v in self.headers.items()},
                                  'body': body, 'answered': answered, 'time': self.arrived}) + '\n')

    def send(self, status, document):
        payload = json.dumps(document).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def answer(self):
        self.arrived = time.time()
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode('utf-8', 'replace') if length else ''
        s = scenario()
        kind, parts = kind_of(self.path)
        hang = kind in s.get('hang', []) or \
            (kind == 'download' and parts[2].lower() in s.get('hangHashes', []))
        if kind == 'download' and parts[2].lower() in s.get('hangFromIndex', {}):
            hang = hang or int(json.loads(body)['index']) >= int(s['hangFromIndex'][parts[2].lower()])
        if hang:
            self.record(kind, body, False)
            time.sleep(60)
            return
        time.sleep(float(s.get('delay', {}).get(kind, 0)))
        try:
            self.respond(s, kind, parts, body)
        finally:
            self.record(kind, body, True)

    def respond(self, s, kind, parts, body):
        status = s.get('status', {}).get(kind)
        if status:
            return self.send(int(status), {'status': 'error'})
        expected = 'Basic ' + base64.b64encode(('Vexil:' + s.get('authKey', '')).encode()).decode()
        if kind in ('version', 'connect', 'reconnect', 'ping', 'upgrade') and \
                self.headers.get('Authorization') != expected:
            return self.send(401, {'status': 'error'})
        token = s.get('token', 'manager-token-1')
        if kind == 'version':
            return self.send(200, {'status': 'success', 'data': {'version': s.get('apiVersion', 1)}})
        if kind in ('connect', 'reconnect'):
            if kind == 'reconnect' and parts[0] != token:
                return self.send(200, {'status': 'fail'})
            return self.send(200, {'status': 'success', 'data': {'token': s.get('issuedToken', token)}})
        if parts and parts[0] != token:
            return self.send(401, {'status': 'error'})
        if kind == 'ping':
            action = 'none' if reported[0] and not s.get('repeatUpgrade') else s.get('action', 'none')
            data = {'actionRequired': action, 'nextPing': s.get('nextPing', '00:00:01')}
            if action == 'upgrade':
                versions = s.get('upgradeVersions')
                data['version'] = versions[reported[0] % len(versions)] if versions else s.get('upgradeVersion', '')
            return self.send(200, {'status': 'success', 'data': data})
        if kind == 'register':
            return self.send(201, s.get('register', {}))
        if kind == 'config':
            configs = s.get('configs', [])
            if not configs:
                return self.send(404, {'status': 'error'})
            with lock:
                index = min(served_configs[0], len(configs) - 1)
                served_configs[0] += 1
            return self.send(200, configs[index])
        if kind == 'acknowledge':
            return self.send(200, {'status': 'success'})
        if kind == 'release':
            return self.send(200, {'status': 'success', 'data': s.get('release', {})})
        if kind == 'download':
            request = json.loads(body)
            index, asked = int(request['index']), int(request['chunkSize'])
            size = int(s.get('chunkSize', asked))
            if parts[2].lower() in s.get('endless', []):
                return self.send(200, {'status': 'success',
                                       'data': {'chunk': base64.b64encode(b'A' * size).decode(), 'index': index,
                                                'chunkSize': size, 'final': False}})
            path = s.get('files', {}).get(parts[2].lower())
            if not path:
                return self.send(200, {'status': 'error'})
            with open(path, 'rb') as f:
                content = f.read()
            cut = int(s.get('truncate', {}).get(parts[2].lower(), 0))
            if cut:
                content = content[:-cut]
            fixed = s.get('fixedIndex', {}).get(parts[2].lower())
            if fixed is not None:
                index = int(fixed)
            chunk = content[index * size:(index + 1) * size]
            final = (index + 1) * size >= len(content) and fixed is None and \
                parts[2].lower() not in s.get('neverFinal', [])
            return self.send(200, {'status': 'success',
                                   'data': {'chunk': base64.b64encode(chunk).decode(), 'index': index,
                                            'chunkSize': size, 'final': final}})
        if kind == 'upgrade':
            with lock:
                reported[0] += 1
            return self.send(200, {'status': 'success'})
        return self.send(404, {'status': 'error'})

    do_GET = do_POST = do_PUT = do_DELETE = answer


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
ThreadingHTTPServer.allow_reuse_address = True
server = ThreadingHTTPServer(('127.0.0.1', port), Handler)
server.daemon_threads = True
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
