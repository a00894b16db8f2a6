"""A commit held longer than the idle time-out, through the real binary: the session waiting for it
is not idle and is answered once when it lands. Apart from the other answered-once tests so that
ctest waits out the stalled disk beside them."""
import unittest

from test_answered_once import BODY, HeldCommitCase, in_data, protocol_log, until_closed


class SlowDiskTest(HeldCommitCase):
    def test_a_commit_slower_than_the_idle_time_out_is_answered_when_it_lands(self):
        # The disk stalls 34 s, beyond the 30 s idle time-out: the waiting session is not idle.
        server = self.serve(34.0)
        c = in_data(server)
        c.send(BODY % 0 + ".\r\nQUIT\r\n")
        self.assertRegex(until_closed(c, timeout=90),
                         r"^250 Accepted\r\n221 mx\.example\.test Goodbye\r\n$")
        c.close()
        self.assertEqual(len(server.spool()), 1)
        log = protocol_log(server)
        self.assertEqual(log.count("250 Accepted"), 1, log)
        self.assertNotIn("421", log)


if __name__ == "__main__":
    unittest.main()
