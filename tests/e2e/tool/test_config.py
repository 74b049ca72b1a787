"""Configuration files: the default file's search order, skipping it with
"-q", the line syntax, -K files with errors, standard input and nesting."""
import os
import unittest

from haul_env import HaulCase, TRY, unwrapped


def probe(tag):
    # a line whose only effect is a warning naming the file it came from
    return 'ftp-method = "%s"\n' % tag


def seen(tag):
    return "Warning: unrecognized ftp file method '%s', using default\n" % tag


class DefaultFile(HaulCase):
    def search(self, files, env):
        for name, tag in files.items():
            self.write(name, probe(tag))
        places = {"HAUL_HOME": None, "XDG_CONFIG_HOME": None}
        places.update({k: (self.path(v) if v else v) for k, v in env.items()})
        rc, out, err = self.haul("-V", env=places)
        self.assertEqual(rc, 0)
        return err

    def test_search_order(self):
        all_files = {"hh/.haulrc": "haul_home", "xdg/.haulrc": "xdg", "home/.haulrc": "home",
                     "hh/.config/haulrc": "hh_config", "home/.config/haulrc": "home_config"}
        env = {"HAUL_HOME": "hh", "XDG_CONFIG_HOME": "xdg", "HOME": "home"}
        order = ["hh/.haulrc", "xdg/.haulrc", "home/.haulrc"]
        for i, found in enumerate(order):
            with self.subTest(found=found):
                files = {k: v for k, v in all_files.items() if k not in order[:i]}
                self.assertEqual(self.search(files, env), seen(all_files[found]))
                for name in files:
                    os.remove(self.path(name))

    def test_config_dir_only_without_xdg(self):
        cases = [
            # (files, environment, tag read or None)
            ({"home/.config/haulrc": "hc"}, {"HOME": "home"}, "hc"),
            ({"home/.config/haulrc": "hc"}, {"HOME": "home", "XDG_CONFIG_HOME": ""}, None),
            ({"home/.config/haulrc": "hc", "hh/.config/haulrc": "hhc"},
             {"HOME": "home", "HAUL_HOME": "hh"}, "hhc"),
            ({"home/.config/haulrc": "hc"}, {"HOME": "home", "HAUL_HOME": "hh"}, None),
            ({"home/.config/haulrc": "hc"}, {"HOME": "home", "HAUL_HOME": ""}, "hc"),
            # the file name keeps its dot in the plain rows
            ({"home/haulrc": "plain"}, {"HOME": "home"}, None),
        ]
        for files, env, tag in cases:
            with self.subTest(files=files, env=env):
                os.makedirs(self.path("hh"), exist_ok=True)
                err = self.search(files, env)
                self.assertEqual(err, seen(tag) if tag else "")
                for name in files:
                    os.remove(self.path(name))

    def test_first_argument_q_skips_the_default_file(self):
        self.write("home/.haulrc", probe("default"))
        cases = [(["-q", "-V"], ""), (["-qx", "127.0.0.1:3128", "-V"], ""),
                 (["--DISABLE", "-V"], ""), (["-V", "-q"], seen("default")),
                 (["-s", "-q", "-V"], seen("default"))]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.haul(*args), (0, self.haul("-q", "-V")[1], err))

    def test_default_file_url_and_errors(self):
        self.write("home/.haulrc", "bogus\nurl = \"http://127.0.0.1:1/\"\nno-progress-meter\n")
        warning = "Warning: %s:1: warning: 'bogus' is unknown\n" % self.path("home/.haulrc")
        # its URL counts even when the command line has none
        rc, out, err = self.haul()
        self.assertEqual(rc, 7)
        self.assertTrue(unwrapped(err).startswith(warning + "haul: (7) "), err)
        # its option errors never fail the run
        rc, out, err = self.haul("-V")
        self.assertEqual((rc, unwrapped(err)), (0, warning))


class ConfigOption(HaulCase):
    def test_line_syntax(self):
        self.write("cfg", "\n".join([
            "  # a comment after blanks",
            "/ slash comment",
            "* star comment",
            'ftp-method = "a b\\tc\\"d\\\\e\\qf"',
            "ftp-ssl-ccc-mode:colon",
            "--delegation dashes",
            "output=-x",
            '-o "-y"',
            "--output -z",
            "-o=-w",
            "\tdelegation \t tabbed  # trailing comment",
            'delegation "unterminated',
        ]) + "\n")
        rc, out, err = self.haul("-K", "cfg", "-V")
        self.assertEqual((rc, err), (0,
            "Warning: unrecognized ftp file method 'a b\tc\"d\\eqf', using default\n"
            "Warning: unrecognized ftp CCC method 'colon', using default\n"
            "Warning: unrecognized delegation method 'dashes', using none\n"
            "Warning: The file name argument '-x' looks like a flag.\n"
            "Warning: The file name argument '-y' looks like a flag.\n"
            "Warning: The file name argument '-z' looks like a flag.\n"
            "Warning: unrecognized delegation method 'tabbed', using none\n"
            "Warning: unrecognized delegation method 'unterminated', using none\n"))

    def test_errors_inside_a_file_are_warnings(self):
        self.write("cfg", "globoff extra\nurl first second\nbogus\nretry -1\nnext\nhelp\n"
                          "-o\nverbose:x\n")
        rc, out, err = self.haul("-K", "cfg", "-V")
        self.assertEqual((rc, err), (0,
            "Warning: cfg:1: warning: 'globoff' had unsupported trailing garbage\n"
            "Warning: cfg:2: warning: 'url' uses unquoted whitespace in the line that may \n"
            "Warning: cause side-effects!\n"
            "Warning: cfg:3: warning: 'bogus' is unknown\n"
            "Warning: cfg:4: warning: 'retry' expected a positive numerical parameter\n"
            "Warning: cfg:7: warning: '-o' requires parameter\n"
            "Warning: cfg:8: warning: 'verbose' had unsupported trailing garbage\n"))

    def test_standard_input_and_unreadable_files(self):
        rc, out, err = self.haul("-K", "-", "-V", stdin="bogus\n")
        self.assertEqual((rc, err), (0, "Warning: <stdin>:1: warning: 'bogus' is unknown\n"))
        self.write("long", "url " + "x" * 102400 + "\n")
        rc, out, err = self.haul("-K", "long", "-V")
        self.assertEqual((rc, err), (26, "haul: cannot read config from 'long'\n"
                                         "haul: option -K: error encountered when reading a file\n"
                                         + TRY))
        os.mkdir(self.path("dir"))
        rc, out, err = self.haul("-K", "dir", "-V")
        self.assertEqual(rc, 0)

    def test_next_in_a_file_starts_a_group(self):
        # the second group has no URL: the first one's transfer runs and
        # decides the status, then the generator reports the missing one
        self.write("cfg", "url = \"http://127.0.0.1:1/\"\nnext\nverbose\n")
        rc, out, err = self.haul("-K", "cfg")
        self.assertEqual(rc, 7)
        self.assertIn("haul: (7) ", err)
        self.assertTrue(err.endswith("haul: (2) no URL specified!\n" + TRY), err)
        self.write("cfg2", "next\n")
        rc, out, err = self.haul("-K", "cfg2")
        self.assertEqual((rc, err), (2, "haul: (2) no URL specified!\n" + TRY))

    def test_a_file_including_itself_stops_at_a_fixed_depth(self):
        self.write("loop", "config loop\n")
        self.write("a", "config b\n")
        self.write("b", "--config a\n")
        for name in ("loop", "a"):
            with self.subTest(name=name):
                rc, out, err = self.haul("-K", name, "-V")
                self.assertEqual(rc, 0)
                self.assertIn("haul: config files nested more than 10 deep, not reading '", err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 3, err)
                self.assertTrue(lines[1].startswith("haul: cannot read config from '"), err)
                self.assertIn(": warning: ", lines[2])


if __name__ == "__main__":
    unittest.main()
