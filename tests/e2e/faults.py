"""Faults between tally and a PostgreSQL server, for the fault suite.

Relay: a loopback relay between tally and the server that can cut a connection at the one
moment that decides a transaction's outcome, right before or right after the server's answer
to COMMIT. Stall: every process of a server stopped with SIGSTOP, as a server that hangs.
Traffic: clients sending requests in a loop, for the server to fail under.
"""
import contextlib
import os
import signal
import socket
import struct
import threading

from harness import free_port


class Relay:
    """Forwards 127.0.0.1:port to the server's port, reading the server's messages as it goes.

    cut(when) arms one cut: "after" forwards the server's CommandComplete of a COMMIT and then
    closes both sides (the commit happened and was acknowledged), "before" closes both sides
    instead of forwarding it (the commit happened, unacknowledged). While `refusing`, new
    connections are closed at once, as a server that is away. The URL turns off TLS and GSS
    encryption, so that every byte from the server is a protocol message.
    """

    def __init__(self, server_port):
        self.server_port = server_port
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.lock = threading.Lock()
        self.armed = []
        self.cuts = 0  # cuts made
        self.open = []
        self.closed = False
        self.refusing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, database, user="tally"):
        return ("postgresql://%s@127.0.0.1:%d/%s?sslmode=disable&gssencmode=disable"
                % (user, self.port, database))

    def cut(self, when):
        assert when in ("before", "after")
        with self.lock:
            self.armed.append(when)

    def stop(self):
        self.closed = True
        self.listener.close()
        with self.lock:
            for s in self.open:
                with contextlib.suppress(OSError):
                    s.close()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.refusing:
                client.close()
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.server_port))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            threading.Thread(target=self._upstream, args=(client, server), daemon=True).start()
            threading.Thread(target=self._downstream, args=(server, client), daemon=True).start()

    @staticmethod
    def _close(*sockets):
        for s in sockets:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            with contextlib.suppress(OSError):
                s.close()

    def _upstream(self, client, server):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass
        self._close(client, server)

    def _downstream(self, server, client):
        buffer = b""
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                buffer += data
                # Whole messages go on one by one: a type byte and a length that counts itself.
                while len(buffer) >= 5:
                    length = struct.unpack("!I", buffer[1:5])[0]
                    if len(buffer) < 1 + length:
                        break
                    message, buffer = buffer[:1 + length], buffer[1 + length:]
                    when = None
                    if message[:1] == b"C" and message[5:] == b"COMMIT\0":
                        with self.lock:
                            when = self.armed.pop(0) if self.armed else None
                    if when == "after":
                        client.sendall(message)
                    if when:
                        self.cuts += 1
                        self._close(server, client)
                        return
                    client.sendall(message)
        except OSError:
            pass
        self._close(server, client)


def server_processes(cluster):
    """The postmaster's pid and its children's."""
    with open(os.path.join(cluster.data, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == postmaster:
                pids.append(int(entry))
    return pids


@contextlib.contextmanager
def stalled(cluster):
    """Every process of the server stopped while inside, as a server that hangs."""
    pids = server_processes(cluster)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


class Traffic:
    """`clients` threads, from entering the `with` until stop() or its end, each calling
    send(token) in a loop with tokens of its own ("rN-I"). `answers` maps each token to the
    statuses its answers had, in order: None where the exchange failed."""

    def __init__(self, send, clients):
        self.answers = {}
        self._lock = threading.Lock()
        self._send = send
        self._stopping = threading.Event()
        self._clients = [threading.Thread(target=self._client, args=(n,)) for n in range(clients)]

    def __enter__(self):
        for client in self._clients:
            client.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def stop(self):
        self._stopping.set()
        for client in self._clients:
            client.join()

    def answered(self, status=200):
        """The tokens whose one answer so far had `status`."""
        with self._lock:
            return {token for token, got in self.answers.items() if got == [status]}

    def _client(self, n):
        i = 0
        while not self._stopping.is_set():
            token = "r%d-%d" % (n, i)
            i += 1
            try:
                status = self._send(token).status
            except (OSError, AssertionError):
                status = None
            with self._lock:
                self.answers.setdefault(token, []).append(status)
