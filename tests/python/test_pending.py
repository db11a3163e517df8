"""Pending calls awaited from asyncio (and waited for from a thread) through the package's driver,
with test bodies from the test-only library."""

import asyncio
import threading
import unittest

import tovi
from tovi._buffers import to_buffer
from tovi._pending import await_pending, wait_pending

from support import test_library


class PendingCallTest(unittest.TestCase):
    def setUp(self):
        self.lib = test_library()
        self.bodies_before = self.lib.live_bodies()

    def tearDown(self):
        self.assertEqual(self.lib.live_bodies(), self.bodies_before, "a pending call's body was not dropped")

    def text(self, value):
        return to_buffer(self.lib, value)

    def test_a_ready_body_completes_with_its_value(self):
        async def main():
            return await await_pending(self.lib, self.lib.future_ready_buffer(self.text("h\u00e9")))

        self.assertEqual(asyncio.run(main()), "h\u00e9".encode("utf-8"))

    def test_a_reply_from_a_worker_thread_wakes_the_event_loop(self):
        async def main():
            calls = [await_pending(self.lib, self.lib.future_from_thread(self.text(f"reply {i}"))) for i in range(50)]
            return await asyncio.gather(*calls)

        self.assertEqual(asyncio.run(main()), [f"reply {i}".encode() for i in range(50)])

    def test_a_failure_raises_the_library_text(self):
        async def main():
            await await_pending(self.lib, self.lib.future_failure(self.text("Failed to convert arg 'response':\nbad")))

        with self.assertRaises(tovi.ToviError) as caught:
            asyncio.run(main())
        self.assertEqual(str(caught.exception), "Failed to convert arg 'response':\nbad")

    def test_other_result_families(self):
        async def main():
            return (
                await await_pending(self.lib, self.lib.future_ready_u8(200), "u8"),
                await await_pending(self.lib, self.lib.future_ready_i64(-(1 << 40)), "i64"),
                await await_pending(self.lib, self.lib.future_ready_f64(0.5), "f64"),
                await await_pending(self.lib, self.lib.future_ready_void(), "void"),
            )

        self.assertEqual(asyncio.run(main()), (200, -(1 << 40), 0.5, None))

    def test_a_gate_opened_from_another_thread_while_the_loop_waits(self):
        gate = self.lib.gate_new()

        async def main():
            task = asyncio.ensure_future(await_pending(self.lib, self.lib.future_gate(gate)))
            await asyncio.sleep(0)  # the first poll has run and stored its continuation
            opener = threading.Thread(target=lambda: self.assertTrue(self.lib.gate_open(gate, self.text("open"))))
            opener.start()
            result = await task
            opener.join()
            return result

        self.assertEqual(asyncio.run(main()), b"open")

    def test_a_sender_released_unanswered_completes_with_its_failure(self):
        gate = self.lib.gate_new()

        async def main():
            task = asyncio.ensure_future(await_pending(self.lib, self.lib.future_gate(gate)))
            await asyncio.sleep(0)
            self.lib.gate_drop(gate)
            return await task

        with self.assertRaisesRegex(tovi.ToviError, "^Worker error: reply channel dropped$"):
            asyncio.run(main())

    def test_cancelling_the_task_frees_the_call_and_drops_its_body(self):
        gate = self.lib.gate_new()

        async def main():
            task = asyncio.ensure_future(await_pending(self.lib, self.lib.future_gate(gate)))
            await asyncio.sleep(0)
            self.assertEqual(self.lib.live_bodies(), self.bodies_before + 1)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        self.assertFalse(self.lib.gate_open(gate, self.text("too late")))

    def test_a_timeout_abandons_the_call(self):
        gate = self.lib.gate_new()

        async def main():
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(await_pending(self.lib, self.lib.future_gate(gate)), timeout=0.01)

        asyncio.run(main())
        self.lib.gate_drop(gate)

    def test_blocking_wait_from_a_plain_thread(self):
        results = []

        def worker(i):
            results.append(wait_pending(self.lib, self.lib.future_from_thread(self.text(str(i)))))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), sorted(str(i).encode() for i in range(8)))


if __name__ == "__main__":
    unittest.main()
