#!/usr/bin/env python3
"""A printer for the bench scripts: accepts on 127.0.0.1 and reads each job to its end.
Writes the port it listens on to the file named by its one argument."""
import socket
import sys
import threading

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(256)
with open(sys.argv[1], "w") as f:
    f.write(str(s.getsockname()[1]))


def drain(c):
    with c:
        while c.recv(1 << 20):
            pass


while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
