"""Runs the built haul by path in a scratch home, with the configuration
variables pointing only at temporary directories."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from http_test_server import TestServer

HAUL = os.path.join(os.environ.get("QV_BUILD_DIR", ""), "tool", "haul")
TRY = "haul: try 'haul --help' for more information\n"
CLEARED = ("HAUL_HOME", "XDG_CONFIG_HOME", "HAUL_CA_BUNDLE", "SSL_CERT_DIR",
           "SSL_CERT_FILE", "COLUMNS")

PREFIXES = ("haul: ", "Warning: ", "Note: ")
WIDTH = 79


def unwrapped(text):
    """Messages joined back into one line each: haul wraps them at 79
    columns, after a blank or at the full width, so where a scratch path
    lands depends on the length of the temporary directory."""
    lines = text.split("\n")
    out, continued = [], None
    for line in lines:
        if continued and line.startswith(continued):
            out[-1] += line[len(continued):]
            prefix = continued
        else:
            out.append(line)
            prefix = next((p for p in PREFIXES if line.startswith(p)), None)
        # the wrapped piece is the physical line, not what it was joined to
        continued = prefix if prefix and line and (
            len(line) == WIDTH or line[-1] in " \t") else None
    return "\n".join(out)


class HaulCase(unittest.TestCase):
    def setUp(self):
        # a missing program fails: a skip would count as a pass
        if not os.access(HAUL, os.X_OK):
            self.fail("haul not built: " + HAUL)
        # the password-file home is always searched last
        user_home = pwd.getpwuid(os.geteuid()).pw_dir
        if os.path.exists(os.path.join(user_home, ".haulrc")):
            self.skipTest("a real .haulrc exists in " + user_home)
        self.tmp = tempfile.mkdtemp(prefix="haul-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = self.path("home")
        # every configuration place points into the scratch directory
        self.places = {"HOME": self.home, "HAUL_HOME": self.path("haul_home"),
                       "XDG_CONFIG_HOME": self.path("xdg_home")}
        for place in self.places.values():
            os.mkdir(place)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, text, mode="w"):
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, mode) as f:
            f.write(text)
        return full

    def start_http(self, *args, **kwargs):
        """a test web server, stopped when the test ends however it ends."""
        server = TestServer(*args, **kwargs)
        server.__enter__()
        self.addCleanup(server.stop)
        return server

    def haul_env(self, env=None):
        """env entries override the scratch places; a value of None unsets."""
        run_env = {k: v for k, v in os.environ.items() if k not in CLEARED}
        run_env.update(self.places)
        run_env.update(env or {})
        return {k: v for k, v in run_env.items() if v is not None}

    def haul(self, *args, env=None, stdin="", new_session=False):
        run_env = self.haul_env(env)
        proc = subprocess.run([HAUL, *args], env=run_env, input=stdin, capture_output=True,
                              text=True, timeout=60, cwd=self.tmp,
                              start_new_session=new_session)
        return proc.returncode, proc.stdout, proc.stderr
