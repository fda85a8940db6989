#!/usr/bin/python3
"""Resident memory of vok-emulator in memory mode against the bytes it holds.

  bench/emulator/memory.py [path/to/vok-emulator] [--gib N] [--rounds N]
                           [--max-memory BYTES]

Two keys of N GiB (default 1) are written, then overwritten round after round
(alternately with a Content-Length and chunked, whose final size the emulator
cannot know ahead), a multipart upload of 8 MiB parts replaces one of them,
thousands of small objects come and go, and finally everything is deleted.
--part-kib 256 makes the parts as small as the vok command's.
A sampler reads the emulator's VmRSS from /proc every 20 ms; "held" is what
the emulator must keep at that moment: the stored bodies plus the bytes of
the request in flight (an overwrite keeps the old body readable until the new
one is complete). The report gives the peak RSS (VmHWM), the peak held bytes,
the worst sample against the bound 1.25 x held + 64 MiB, and what remains
resident once every object is gone.
"""
import argparse
import http.client
import os
import re
import subprocess
import sys
import threading
import time

MiB = 1 << 20
PIECE = os.urandom(MiB)


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Held:
    def __init__(self):
        self.stored = {}
        self.in_flight = 0
        self.lock = threading.Lock()

    def total(self):
        with self.lock:
            return sum(self.stored.values()) + self.in_flight


class Client:
    def __init__(self, port, held):
        self.port = port
        self.held = held
        self.conn = http.client.HTTPConnection("localhost", port, timeout=600)

    def request(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status >= 300:
            raise RuntimeError(f"{method} {path}: {reply.status} {data[:200]!r}")
        return reply, data

    def _pieces(self, size):
        sent = 0
        while sent < size:
            n = min(MiB, size - sent)
            yield PIECE[:n]
            sent += n
            with self.held.lock:
                self.held.in_flight = sent

    def put(self, key, size, chunked=False):
        headers = {} if chunked else {"Content-Length": str(size)}
        self.conn.putrequest("PUT", "/bench/" + key)
        for k, v in headers.items():
            self.conn.putheader(k, v)
        if chunked:
            self.conn.putheader("Transfer-Encoding", "chunked")
        self.conn.endheaders()
        for piece in self._pieces(size):
            if chunked:
                self.conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.conn.send(piece)
        if chunked:
            self.conn.send(b"0\r\n\r\n")
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status >= 300:
            raise RuntimeError(f"PUT {key}: {reply.status} {data[:200]!r}")
        with self.held.lock:
            self.held.in_flight = 0
            self.held.stored[key] = size

    def multipart(self, key, size, part=8 * MiB):
        _, doc = self.request("POST", f"/bench/{key}?uploads")
        upload = re.search(rb"<UploadId>([^<]+)</UploadId>", doc).group(1).decode()
        parts = []
        done = 0
        number = 1
        while done < size:
            n = min(part, size - done)
            reply, _ = self.request(
                "PUT", f"/bench/{key}?partNumber={number}&uploadId={upload}",
                body=PIECE * (n // MiB) + PIECE[: n % MiB])
            parts.append((number, reply.getheader("ETag")))
            done += n
            number += 1
            with self.held.lock:
                self.held.in_flight = done
        body = "<CompleteMultipartUpload>" + "".join(
            f"<Part><PartNumber>{p}</PartNumber><ETag>{e}</ETag></Part>" for p, e in parts
        ) + "</CompleteMultipartUpload>"
        self.request("POST", f"/bench/{key}?uploadId={upload}", body=body.encode())
        with self.held.lock:
            self.held.in_flight = 0
            self.held.stored[key] = size

    def get(self, key):
        self.conn.request("GET", "/bench/" + key)
        reply = self.conn.getresponse()
        while reply.read(8 * MiB):
            pass

    def delete(self, key):
        self.request("DELETE", "/bench/" + key)
        with self.held.lock:
            self.held.stored.pop(key, None)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("emulator", nargs="?",
                    default=os.path.join(here, "../../build/emulator/vok-emulator"))
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--max-memory", default=None)
    ap.add_argument("--part-kib", type=int, default=8192,
                    help="part size of the multipart uploads (the vok command's is 256)")
    args = ap.parse_args()

    cmd = [args.emulator, "--port", "0"]
    if args.max_memory:
        cmd += ["--max-memory", args.max_memory]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    port = int(re.search(r":(\d+)", line).group(1))
    held = Held()
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            samples.append((rss_kib(proc.pid) * 1024, held.total()))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    client = Client(port, held)
    big = int(args.gib * (1 << 30)) // MiB * MiB
    started = time.time()
    try:
        client.put("k1", big)
        client.put("k2", big, chunked=True)
        for r in range(args.rounds):
            client.put("k1", big, chunked=(r % 2 == 1))
            client.get("k1")
            client.put("k2", big, chunked=(r % 2 == 0))
        client.multipart("k2", big, part=args.part_kib * 1024)
        client.delete("k1")
        client.put("k1", big // 2)
        # Many objects below a MiB each, from four connections at once,
        # overwritten, then deleted.
        def many(start, count, size):
            c = Client(port, held)
            c.held = Held()  # its own in-flight count; stored sizes mirrored
            for i in range(start, start + count):
                c.put(f"s/{i}", size)
                with held.lock:
                    held.stored[f"s/{i}"] = size

        def delete_many(start, count):
            c = Client(port, held)
            for i in range(start, start + count):
                c.delete(f"s/{i}")

        count = int(args.gib * 2048)
        for size in (512 * 1024, 200 * 1024):
            workers = [threading.Thread(target=many, args=(w * count // 4, count // 4, size))
                       for w in range(4)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        workers = [threading.Thread(target=delete_many, args=(w * count // 4, count // 4))
                   for w in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        client.multipart("k3", big // 2, part=args.part_kib * 1024)
        for k in ["k1", "k2", "k3"]:
            client.delete(k)
        time.sleep(0.5)
        samples.append((rss_kib(proc.pid) * 1024, held.total()))
        final_rss = rss_kib(proc.pid) * 1024
        peak = rss_kib(proc.pid, "VmHWM") * 1024
    finally:
        stop.set()
        sampler.join()
        proc.terminate()
        proc.wait()
    peak_held = max(h for _, h in samples)
    worst = max(samples, key=lambda s: s[0] - (1.25 * s[1] + 64 * MiB))
    excess = worst[0] - (1.25 * worst[1] + 64 * MiB)
    print(f"objects of {big / MiB:.0f} MiB, {args.rounds} overwrite rounds, "
          f"{time.time() - started:.1f} s")
    print(f"peak RSS (VmHWM) {peak / MiB:.0f} MiB; peak held {peak_held / MiB:.0f} MiB; "
          f"ratio {peak / max(peak_held, 1):.2f}")
    print(f"worst sample: RSS {worst[0] / MiB:.0f} MiB with {worst[1] / MiB:.0f} MiB held; "
          f"{'over' if excess > 0 else 'under'} 1.25 x held + 64 MiB by "
          f"{abs(excess) / MiB:.0f} MiB")
    print(f"after deleting everything: RSS {final_rss / MiB:.0f} MiB")
    return 0 if excess <= 0 else 1


if __name__ == "__main__":
    sys.exit(main())
