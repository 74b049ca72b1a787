"""One quorvel run by a test inside a network namespace, its log a file in
the test's directory. The test's clean-up stops it (SIGTERM, then a kill).
With `tty_answers` (prompt text -> answer) its terminal is a pty that
answers the credential prompts."""
import fcntl
import os
import signal
import subprocess
import termios
import threading
import time

QUORVEL = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "daemon", "quorvel")
IP = "/sbin/ip"
DEADLINE = 30  # seconds any one expected log line may take


class Quorvel:
    def __init__(self, case, ns, name, args, tty_answers=None):
        self.log = os.path.join(case.dir, name + ".log")
        out = open(self.log, "w")
        case.addCleanup(out.close)
        cmd = [IP, "netns", "exec", ns, QUORVEL, *args]
        if tty_answers:
            master, slave = os.openpty()
            case.addCleanup(os.close, master)

            def take_terminal():
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            self.proc = subprocess.Popen(cmd, stdin=slave, stdout=out, stderr=subprocess.STDOUT, cwd=case.dir,
                                         preexec_fn=take_terminal)
            os.close(slave)
            threading.Thread(target=self._answer, args=(master, tty_answers), daemon=True).start()
        else:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=case.dir)
        case.addCleanup(self.stop)

    @staticmethod
    def _answer(master, answers):
        seen = b""
        while True:
            try:
                data = os.read(master, 1024)
            except OSError:
                return
            if not data:
                return
            seen += data
            for prompt, reply in answers.items():
                if seen.endswith(prompt.encode()):
                    os.write(master, reply.encode() + b"\n")
                    seen = b""

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, text, count=1, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.text().count(text) >= count:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not seen; log:\n{self.text()}")

    def wait_exit(self, timeout=DEADLINE):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running; log:\n" + self.text())

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode
