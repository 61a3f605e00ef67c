# Starts a program on a new pseudo-terminal, as a terminal window does: the program leads a
# session whose controlling terminal is that terminal, and its output is passed on to this
# launcher's standard output. A line "hangup" on standard input closes the terminal's master
# side, as closing the terminal window does. The launcher exits as the program did (128 plus
# the signal's number when a signal ended it).
# Usage: python3 pty_launcher.py <program> <argument>...
import fcntl
import os
import select
import sys
import termios

master, slave = os.openpty()
pid = os.fork()
if pid == 0:
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    if slave > 2:
        os.close(slave)
    os.execv(sys.argv[1], sys.argv[1:])
os.close(slave)
# The terminal stays open until the hang-up, whatever the program does with it.
stdin = sys.stdin.fileno()
watched = [master, stdin]
while master in watched:
    ready, _, _ = select.select(watched, [], [])
    if master in ready:
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b''
        if data:
            os.write(sys.stdout.fileno(), data)
        else:
            watched.remove(master)
    if stdin in ready and stdin in watched:
        line = sys.stdin.readline()
        if line.strip() == 'hangup' or not line:
            watched = []
os.close(master)
_, status = os.waitpid(pid, 0)
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
