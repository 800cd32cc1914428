"""Session transport: greeting, line splitting, console echo, transcript,
QUIT in AUTHORIZATION, and the ways a connection ends."""

import re
import unittest

from pop3fixture import Pop3TestCase, expected_code, under_wine, INVALID, COMPLETED, TERMINATING

GREETING = b"+OK POP3 test.example is ready\r\n"
BYE = b"+OK terminating connection\r\n"


def stored(entry):
    """A transcript entry as stored: every LF written as CR LF."""
    return entry.replace(b"\n", b"\r\n")


def session_ended(transcript):
    """Whether the transcript holds a session's end (its writer runs apart from the sessions)."""
    return transcript.endswith(stored(b"R: " + BYE))


class Pop3Session(Pop3TestCase):
    """Helpers shared by the tests below."""

    def serve(self, echo=0):
        self.store.write_conf(domain="test.example", echo=echo)
        return self.start_server()

    def quit(self, client, server):
        self.assertEqual(client.command(b"QUIT\r\n"), BYE)
        client.assert_closed()
        return server.wait_for_stdout(COMPLETED)

    def finished_output(self, server):
        """Kill the server and return (stdout, stderr) complete, so that the
        absence of a line can be asserted."""
        server.kill()
        return server.stdout(), server.stderr()


class EchoAndTranscript(Pop3Session):

    def test_dialogue_with_echo_on_and_off(self):
        # Lines ended by CR LF and by LF alone; the replies are those of
        # AUTHORIZATION, where only QUIT is a command of these.
        dialogue = [(b"NOOP\r\n", INVALID), (b"HELLO\r\n", INVALID), (b"NOOP\n", INVALID)]
        expected_transcript = stored(b"R: " + GREETING) + b"".join(
            stored(b"S: " + line) + stored(b"R: " + reply) for line, reply in dialogue
        ) + stored(b"S: QUIT\r\n") + stored(b"R: " + BYE)
        expected_echo = b"R:  " + GREETING + b"\n" + b"".join(
            b"S:  " + line + b"\nR:  " + reply + b"\n" for line, reply in dialogue
        ) + b"S:  QUIT\r\n\nR:  " + BYE + b"\n" + COMPLETED
        for echo in (1, 0):
            with self.subTest(echo=echo):
                server = self.serve(echo=echo)
                client = self.connect()
                self.assertEqual(client.greeting, GREETING)
                for line, reply in dialogue:
                    self.assertEqual(client.command(line), reply)
                out = self.quit(client, server)
                self.assertEqual(self.store.settled_transcript(lambda t: t == expected_transcript), expected_transcript)
                if echo:
                    self.assertIn(expected_echo, out)
                else:
                    self.assertNotIn(b"S:  ", out)
                    self.assertNotIn(b"R:  ", out)
                    self.assertNotIn(b"HELLO", out)
                server.kill()

    def test_pass_argument_is_masked(self):
        # What is stored and echoed of each line: the first five characters
        # as received and the line-end characters at its end (the echo shows a
        # carriage return that does not end the line as \x0D).
        cases = [
            (b"PASS secret1\r\n", b"PASS \r\n", b"PASS \r\n"),
            (b"pass secret2\r\n", b"pass \r\n", b"pass \r\n"),
            (b"PaSs secret3\n", b"PaSs \n", b"PaSs \n"),
            (b"PASS secret4\r\r\n", b"PASS \r\r\n", b"PASS \\x0D\r\n"),
        ]
        server = self.serve(echo=1)
        client = self.connect()
        expected = stored(b"R: " + GREETING)
        for line, shown, echoed in cases:
            reply = client.command(line)
            self.assertTrue(reply.startswith(b"-ERR "), reply)
            expected += stored(b"S: " + shown) + stored(b"R: " + reply)
            server.wait_for_stdout(b"S:  " + echoed + b"\n")
        self.quit(client, server)
        expected += stored(b"S: QUIT\r\n") + stored(b"R: " + BYE)
        transcript = self.store.settled_transcript(lambda t: t == expected)
        self.assertEqual(transcript, expected)
        out, _ = self.finished_output(server)
        self.assertNotIn(b"secret", transcript)
        self.assertNotIn(b"secret", out)

    def test_long_pass_line_is_masked_in_every_piece(self):
        # 307 bytes: pieces of 127, 127 and 53 bytes. The first piece shows
        # "PASS ", the second (no line end) nothing, the third its CR LF.
        password = b"x9" * 150
        server = self.serve(echo=1)
        client = self.connect()
        client.send(b"PASS " + password + b"\r\n")
        first = client.read_line()
        self.assertTrue(first.startswith(b"-ERR "), first)
        self.assertEqual(client.read_line(), INVALID)
        self.assertEqual(client.read_line(), INVALID)
        self.assertEqual(client.command(b"NOOP\r\n"), INVALID)
        self.quit(client, server)
        self.assertEqual(
            self.store.settled_transcript(session_ended),
            stored(b"R: " + GREETING)
            + b"S: PASS " + stored(b"R: " + first)
            + b"S: " + stored(b"R: " + INVALID)
            + stored(b"S: \r\n") + stored(b"R: " + INVALID)
            + stored(b"S: NOOP\r\n") + stored(b"R: " + INVALID)
            + stored(b"S: QUIT\r\n") + stored(b"R: " + BYE))
        out, _ = self.finished_output(server)
        # The first piece holds no CR, so the argument lookup reports it.
        self.assertIn(b"S:  PASS \nThe search symbol \rwas not found.\nR:  " + first
                      + b"\nS:  \nR:  " + INVALID
                      + b"\nS:  \r\n\nR:  " + INVALID + b"\n", out)
        self.assertNotIn(b"x9x9", out)

    def test_control_characters_escaped_in_echo_only(self):
        line = b"NO\x1bOP\x01\x07\x1f\x7f\tok \xe9\r\n"
        server = self.serve(echo=1)
        client = self.connect()
        self.assertEqual(client.command(line), INVALID)
        self.quit(client, server)
        out = server.stdout()
        self.assertIn(b"S:  NO\\x1BOP\\x01\\x07\\x1F\\x7F\tok \xe9\r\n\n", out)
        self.assertNotIn(b"\x1b", out)
        self.assertIn(stored(b"S: " + line), self.store.settled_transcript(lambda t: stored(b"S: " + line) in t))


class LineSplitting(Pop3Session):

    def test_200_byte_line_is_two_lines(self):
        # The first 127 bytes are one line; the next line starts with QUIT,
        # which shows it is taken as a line of its own from byte 128 on.
        head = b"N" * 127
        tail = b"QUIT" + b"x" * 67 + b"\r\n"
        self.assertEqual(len(head + tail), 200)
        server = self.serve(echo=0)
        client = self.connect()
        client.send(head + tail)
        self.assertEqual(client.read_line(), INVALID)
        self.assertEqual(client.read_line(), BYE)
        client.assert_closed()
        server.wait_for_stdout(COMPLETED)
        self.assertEqual(
            self.store.settled_transcript(session_ended),
            stored(b"R: " + GREETING) + b"S: " + head + stored(b"R: " + INVALID)
            + stored(b"S: " + tail) + stored(b"R: " + BYE))

    def test_long_line_pieces_each_answered(self):
        server = self.serve(echo=0)
        client = self.connect()
        client.send(b"Z" * 198 + b"\r\n" + b"NOOP\r\n")
        for _ in range(3):
            self.assertEqual(client.read_line(), INVALID)
        self.quit(client, server)


class QuitInAuthorization(Pop3Session):

    def test_quit_ends_session(self):
        for line in (b"QUIT\r\n", b"QUITTING\r\n", b"QUIT\n"):
            with self.subTest(line=line):
                server = self.serve(echo=0)
                client = self.connect()
                self.assertEqual(client.command(line), BYE)
                client.assert_closed()
                server.wait_for_stdout(COMPLETED)
                self.assertEqual(self.store.settled_transcript(session_ended),
                                 stored(b"R: " + GREETING) + stored(b"S: " + line)
                                 + stored(b"R: " + BYE))
                out, err = self.finished_output(server)
                self.assertNotIn(b"Terminating connection.", out)
                self.assertEqual(out.count(COMPLETED), 1)
                self.assertNotIn(b"failed", err)


class ConnectionEnds(Pop3Session):

    def test_client_closes(self):
        # Closing after a full line, in the middle of a line, and before
        # sending anything: no error line; a partial line is dropped.
        for name, data in [("after a line", b"NOOP\r\n"), ("mid-line", b"NOOP"), ("silent", b"")]:
            with self.subTest(name):
                server = self.serve(echo=1)
                client = self.connect()
                if data:
                    client.send(data)
                    if data.endswith(b"\n"):
                        self.assertEqual(client.read_line(), INVALID)
                client.close()
                server.wait_for_stdout(TERMINATING)
                self.connect()  # the server goes on serving
                out, err = self.finished_output(server)
                self.assertNotIn(b"recv() failed", err)
                self.assertNotIn(COMPLETED, out)
                if data and not data.endswith(b"\n"):
                    self.assertNotIn(b"S:  NOOP", out)
                    self.assertNotIn(b"S: NOOP", self.store.settled_transcript())

    def test_client_resets(self):
        server = self.serve(echo=0)
        client = self.connect()
        self.assertEqual(client.command(b"NOOP\r\n"), INVALID)
        client.reset()
        if under_wine():
            # Under Wine the reset reaches recv now as WSAECONNRESET, now as
            # an orderly close: only the end of the session is certain.
            server.wait_for_stdout(TERMINATING)
        else:
            server.wait_for_stderr(b"recv() failed: error %d\n" % expected_code("ECONNRESET"))
        out = server.wait_for_stdout(TERMINATING)
        self.assertTrue(out.endswith(TERMINATING), out)
        self.connect()
        out, err = self.finished_output(server)
        self.assertNotIn(b"shutdown() failed", err)
        self.assertNotIn(b"closesocket() failed", err)

    def test_connect_and_close_at_once(self):
        server = self.serve(echo=0)
        client = self.connect(greeting=False)
        client.close()
        server.wait_for_stdout(lambda out: re.search(
            rb"from IP address: 127\.0\.0\.1 port: %d\n\n" % client.local_port, out) is not None)
        server.wait_for_stdout(TERMINATING)
        self.assertEqual(self.connect().greeting, GREETING)

    def test_send_to_vanished_peer_does_not_end_server(self):
        # Many lines sent, nothing read, then the client goes away: the
        # server's replies go to a dead connection.
        for how in ("reset", "close"):
            with self.subTest(how):
                server = self.serve(echo=0)
                client = self.connect()
                client.send(b"NOOP\r\n" * 5000)
                self.assertEqual(client.read_line(), INVALID)
                getattr(client, how)()
                server.wait_for_stdout(TERMINATING, timeout=30)
                self.assertTrue(server.alive(), server.output())
                self.assertEqual(self.connect().greeting, GREETING)
                self.assertTrue(server.alive(), server.output())
                server.kill()


class ConcurrentSessions(Pop3Session):

    def test_two_clients_at_once(self):
        server = self.serve(echo=0)
        first = self.connect()
        second = self.connect()   # greeted while the first is still open
        self.assertEqual(second.greeting, GREETING)
        self.assertEqual(second.command(b"NOOP two\r\n"), INVALID)
        self.assertEqual(first.command(b"NOOP one\r\n"), INVALID)
        self.assertEqual(second.command(b"HELLO two\r\n"), INVALID)
        self.quit(second, server)
        self.assertEqual(first.command(b"HELLO one\r\n"), INVALID)
        self.assertEqual(first.command(b"QUIT\r\n"), BYE)
        first.assert_closed()
        self.wait_until(lambda: server.stdout().count(COMPLETED) == 2,
                        message="both sessions completed")
        transcript = self.store.settled_transcript(lambda t: t.count(stored(b"R: " + BYE)) == 2)
        entries = {
            stored(b"R: " + GREETING): 2,
            stored(b"S: NOOP one\r\n"): 1, stored(b"S: NOOP two\r\n"): 1,
            stored(b"S: HELLO one\r\n"): 1, stored(b"S: HELLO two\r\n"): 1,
            stored(b"R: " + INVALID): 4,
            stored(b"S: QUIT\r\n"): 2, stored(b"R: " + BYE): 2,
        }
        for entry, count in entries.items():
            self.assertEqual(transcript.count(entry), count, (entry, transcript))
        self.assertEqual(len(transcript), sum(len(e) * n for e, n in entries.items()))


if __name__ == "__main__":
    unittest.main()
