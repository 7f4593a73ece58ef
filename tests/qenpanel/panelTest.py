"""Helpers of the panel's tests: plcsim and qenpanel as child processes
(started here, stopped by their pid), a raw WebSocket client, waits with
deadlines instead of sleeps, the command line every test file takes, and
the setup and teardown the test files share (PanelProcesses for tests of
panels and simulators as processes, BrowserSession for one browser session
against plcsim)."""
# SPDX-License-Identifier: MIT
import argparse
import base64
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest


# The programs and the folder that the build hands every test file.
PATH_ARGUMENTS = ('qenpanel', 'plcsim', 'driver', 'chromium', 'chromedriver', 'artifacts')
# The paths of this run, for the shared test cases below (run_tests sets them).
ARGS = None


def run_tests(module):
    """Parses the paths into module.ARGS, then runs the module's tests with
    the arguments left over (unittest's own)."""
    global ARGS
    p = argparse.ArgumentParser()
    for name in PATH_ARGUMENTS:
        p.add_argument('--' + name, required=True)
    module.ARGS, rest = p.parse_known_args()
    ARGS = module.ARGS
    unittest.main(module=module, argv=[sys.argv[0]] + rest, verbosity=2)


def _elf_machine(path):
    """The ELF machine field of a file, None for anything that is not ELF."""
    try:
        with open(path, 'rb') as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b'\x7fELF':
        return None
    return int.from_bytes(head[18:20], 'little')


def command(argv):
    """argv of a program of this build. A cross build runs its tests under
    emulation (QEN_EMULATOR, set by the build), and a program built for the
    target goes through the emulator; the build machine's own run as they are."""
    emulator = os.environ.get('QEN_EMULATOR', '').split()
    machine = _elf_machine(argv[0])
    if emulator and machine is not None and machine != _elf_machine(sys.executable):
        return emulator + list(argv)
    return list(argv)


class Child:
    """A program with its first line of standard output as readiness line;
    standard error goes to a file."""

    def __init__(self, argv, err_path):
        self.err_path = err_path
        self.err = open(err_path, 'wb')
        self.proc = subprocess.Popen(command(argv), stdout=subprocess.PIPE, stderr=self.err)
        self.first = self.read_line()

    def read_line(self, timeout=15):
        fd = self.proc.stdout.fileno()
        line = b''
        end = time.monotonic() + timeout
        while not line.endswith(b'\n'):
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError('no readiness line from %s; stderr: %s' %
                                     (self.proc.args[0], self.err_text()))
            b = os.read(fd, 1)
            if not b:
                raise AssertionError('%s ended: %s' % (self.proc.args[0], self.err_text()))
            line += b
        return line.decode().rstrip('\n')

    def err_text(self):
        with open(self.err_path, 'rb') as f:
            return f.read().decode(errors='replace')

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the process by its pid; returns its exit status."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.err.close()
        self.proc.stdout.close()
        return self.proc.returncode


def wait_for(what, condition, timeout=10, step=0.05, ignore=()):
    """Polls condition until it gives a true value; fails naming what. The
    exceptions in ignore count as not yet (a page redrawn meanwhile)."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = condition()
        except ignore as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(step)
    raise AssertionError('timed out waiting for %s (last: %r)' % (what, last))


def start_plcsim(plcsim, workdir, preset, extra=()):
    """plcsim on a pseudo-terminal with the preset, its log and its dump.
    The panel opens the terminal through plcsim's link, which goes with
    plcsim: once plcsim has ended, the terminal's number may be another
    program's, the link's name never is."""
    dump = os.path.join(workdir, 'dump.txt')
    log = os.path.join(workdir, 'plcsim.log')
    link = os.path.join(workdir, 'plc')
    sim = Child([plcsim, '--pty', '--link', link, '--load', preset, '--dump', dump, '--log',
                 *extra], log)
    sim.dump_path = dump
    sim.device = link
    return sim


def start_browser(chromium, chromedriver, workdir, size):
    """Headless Chromium through its driver, with a profile of its own in
    workdir; gives (service, browser). Chromium refuses to start as root
    with its sandbox, so only then is the sandbox turned off."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    arguments = ['--headless=new', '--disable-gpu', '--window-size=%d,%d' % size,
                 '--disable-dev-shm-usage', '--user-data-dir=' + os.path.join(workdir, 'chrome')]
    if hasattr(os, 'geteuid') and os.geteuid() == 0:
        arguments.append('--no-sandbox')
    for a in arguments:
        options.add_argument(a)
    options.binary_location = chromium
    service = Service(chromedriver)
    return service, webdriver.Chrome(service=service, options=options)


def start_panel(qenpanel, driver, project, workdir, line_args, extra=()):
    err = os.path.join(workdir, 'qenpanel.err')
    panel = Child([qenpanel, '--project', project, '--listen', '127.0.0.1:0', '--driver', driver,
                   *line_args, *extra], err)
    prefix = 'qenpanel: serving '
    assert panel.first.startswith(prefix), panel.first
    panel.url = panel.first[len(prefix):]
    panel.port = int(panel.url.rstrip('/').rsplit(':', 1)[1])
    return panel


def read_dump(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.split('#')[0].strip()
            if '=' in line:
                k, v = (x.strip() for x in line.split('=', 1))
                values[k] = int(v, 0)
    return values


def log_frames(path):
    """Requests plcsim received, as (command, address) pairs in order."""
    frames = []
    with open(path, errors='replace') as f:
        for line in f:
            parts = line.split(' rx <STX>', 1)
            if len(parts) != 2:
                continue
            fields = parts[1].split('<ETX>')[0].split()
            if not fields:
                continue
            frames.append((fields[0], fields[1] if len(fields) > 1 else ''))
    return frames


def frame(opcode, data, length=None, fin=True):
    """One masked client frame; length claims another payload length."""
    mask = os.urandom(4)
    n = len(data) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack('>H', n)
    else:
        head += bytes([0x80 | 127]) + struct.pack('>Q', n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


class WsClient:
    """A WebSocket client of the panel's, as small as the tests need. It
    answers pings as a browser does, unless told not to (a page that hangs)."""

    def __init__(self, port, rcvbuf=None, origin='', host=None, pong=True):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(('127.0.0.1', port))
        self.pong = pong
        host = host or '127.0.0.1:%d' % port
        key = base64.b64encode(os.urandom(16)).decode()
        head = ('GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n'
                'Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n'
                % (host, key))
        # As a browser sends it: the page's own origin, unless given (None: none).
        if origin == '':
            origin = 'http://' + host
        if origin:
            head += 'Origin: %s\r\n' % origin
        self.sock.sendall((head + '\r\n').encode())
        self.buf = b''
        while b'\r\n\r\n' not in self.buf:
            got = self.sock.recv(4096)
            if not got:
                break
            self.buf += got
        self.status = self.buf.split(b'\r\n', 1)[0].decode()
        self.buf = self.buf.split(b'\r\n\r\n', 1)[1] if b'\r\n\r\n' in self.buf else b''

    def send(self, obj):
        self.sock.sendall(frame(1, json.dumps(obj).encode()))

    def _take(self, n, end):
        while len(self.buf) < n:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            got = self.sock.recv(65536)
            if not got:
                raise EOFError('the panel closed the connection')
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self, timeout=5):
        """The next text message as an object; None on timeout."""
        end = time.monotonic() + timeout
        while True:
            h = self._take(2, end)
            if h is None:
                return None
            n = h[1] & 0x7F
            if n == 126:
                n = struct.unpack('>H', self._take(2, end))[0]
            elif n == 127:
                n = struct.unpack('>Q', self._take(8, end))[0]
            payload = self._take(n, end)
            if h[0] & 0x0F == 9 and self.pong:
                self.sock.sendall(frame(10, payload))
            if h[0] & 0x0F == 8:
                raise EOFError('the panel closed the WebSocket')
            if h[0] & 0x0F == 1:
                return json.loads(payload)

    def until(self, what, pred, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = self.recv(max(0.01, end - time.monotonic()))
            if m is not None and pred(m):
                return m
        raise AssertionError('timed out waiting for ' + what)

    def close(self):
        self.sock.close()


class PanelProcesses(unittest.TestCase):
    """Each test in a folder of its own with PROJECT in project.json; the
    panels and simulators it starts go in self.children, its WebSocket
    clients in self.clients. Afterwards the clients are closed and the
    children stopped by their pid, the last started first; with CHECK_EXIT
    each must have ended cleanly on SIGTERM (a sanitizer's report would
    change its status)."""
    PROJECT = None
    PREFIX = 'qenpanel-test-'
    CHECK_EXIT = True

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.PREFIX)
        self.project = os.path.join(self.work, 'project.json')
        with open(self.project, 'w') as f:
            json.dump(self.PROJECT, f)
        self.children = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        statuses = [(c.proc.args[0], c.stop(), c.err_text()) for c in reversed(self.children)]
        shutil.rmtree(self.work, ignore_errors=True)
        if not self.CHECK_EXIT:
            return
        for program, status, err in statuses:
            self.assertEqual(status, 0, '%s: %s' % (program, err[-2000:]))

    def panel(self, *extra, sim_opts=(), line=None):
        """A panel on the project; its line is the built-in simulator with
        sim_opts unless given."""
        if line is None:
            line = ['--sim', ARGS.plcsim]
            for o in sim_opts:
                line += ['--sim-opt', o]
        p = start_panel(ARGS.qenpanel, ARGS.driver, self.project, self.work, line, extra)
        self.children.append(p)
        return p

    def client(self, panel, **kw):
        """A WebSocket client that got the panel's hello (kept as c.hello)."""
        c = WsClient(panel.port, **kw)
        self.clients.append(c)
        self.assertIn('101', c.status)
        c.hello = c.until('hello', lambda m: m['t'] == 'hello')
        return c


class BrowserSession(unittest.TestCase):
    """One session for the whole class: plcsim on a pseudo-terminal with
    PRESET, a panel on it at 115200 baud with PROJECT and panel_options(),
    and headless Chromium at WINDOW showing the panel's page. Screenshots go
    to the artifact directory. The panel must end cleanly on SIGTERM."""
    PREFIX = 'qenpanel-browser-'
    PRESET = ''
    PROJECT = None
    WINDOW = (1280, 800)

    @classmethod
    def panel_options(cls):
        return ['--stale-ms', '1500']

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix=cls.PREFIX)
        cls.artifacts = ARGS.artifacts
        os.makedirs(cls.artifacts, exist_ok=True)
        preset = os.path.join(cls.work, 'preset.txt')
        with open(preset, 'w') as f:
            f.write(cls.PRESET)
        cls.project = os.path.join(cls.work, 'project.json')
        with open(cls.project, 'w') as f:
            json.dump(cls.PROJECT, f, indent=1)
        cls.sim = start_plcsim(ARGS.plcsim, cls.work, preset)
        cls.panel = start_panel(ARGS.qenpanel, ARGS.driver, cls.project, cls.work,
                                ['--port', cls.sim.device, '--baud', '115200'],
                                cls.panel_options())
        cls.service, cls.browser = start_browser(ARGS.chromium, ARGS.chromedriver, cls.work,
                                                 cls.WINDOW)
        cls.browser.get(cls.panel.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.service.stop()
        status = cls.panel.stop()
        err = cls.panel.err_text()
        cls.sim.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        if status != 0:
            raise AssertionError('qenpanel ended with %d: %s' % (status, err[-2000:]))
