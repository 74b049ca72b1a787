"""A temporary directory that programs running as another user can reach
(squid as user proxy, a controller forked as nobody), whatever TMPDIR is: a
private TMPDIR (mode 0700) would lock them out of anything made inside it."""
import os
import shutil
import stat
import tempfile


def passable_by_others(path):
    """Every directory from the root down to path lets other users through."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def reachable_dir(case, prefix):
    """A new directory of mode 0755 under the first of TMPDIR, /tmp and
    /var/tmp that others can pass through, removed by the case's clean-up."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if os.path.isdir(base) and passable_by_others(base):
            d = tempfile.mkdtemp(prefix=prefix, dir=base)
            case.addCleanup(shutil.rmtree, d, True)
            os.chmod(d, 0o755)
            return d
    raise AssertionError("no temporary directory that other users can pass through")
