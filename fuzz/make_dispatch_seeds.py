#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_dispatch_request: one file per sequence below, each request as
code (1 byte), flags (1 byte, bit 0 the version), body length (2 bytes, little-endian) and the body
in the wire encoding. A request code gets its seeds by a line in REQUESTS (its usual body) and, when
it acts on a queue or a job, a sequence in SEQUENCES that first makes one. The seeds assume the
target runs as root, the local system account, whose submissions name the owner FUZZHOST\\SYSTEM;
the sequences in ORDINARY send some requests as the target's ordinary client, FUZZHOST\\nobody.
Usage: fuzz/make_dispatch_seeds.py (writes fuzz/corpus/dispatch_request/)."""
import os
import struct

OWNER = "FUZZHOST\\SYSTEM"
JOB = "0.FUZZHOST"  # the first job a sequence submits
SCRIPT = "/tmp/qarden-fuzz-job.cmd"


def body(numbers=(), strings=(), strings2=(), blobs=()):
    out = struct.pack("<I", len(numbers)) + b"".join(struct.pack("<I", n & 0xFFFFFFFF) for n in numbers)
    for section in (strings, strings2):
        out += struct.pack("<I", len(section)) + b"".join(s.encode("latin-1") + b"\0" for s in section)
    out += struct.pack("<I", len(blobs)) + b"".join(struct.pack("<I", len(b)) + b for b in blobs)
    return out


def submit(queue="Fuzz", hold=0, start=0, recurrence=0, origin=0, owner=OWNER):
    numbers = [origin, 2000, 32, 1, hold, 0, 0, 1, 0, 0, 1, recurrence]
    strings = [queue, "", owner, "fuzz job", SCRIPT, "/tmp", "", "", "", "", "", "root"]
    return body(numbers, strings, ["ENVIRONMENT=BATCH"], [struct.pack("<Q", start)])


def create(name="Fuzz", kind=1, shells=("/bin/sh",)):
    numbers = [kind, 0, 5, 0, 2, 0, 0, len(shells)]
    return body(numbers, [name, "a queue", shells[0] if shells else ""] + list(shells), blobs=[b""])


# code: the usual body of its request (one line per code).
REQUESTS = {
    0: body([1, 2], ["echo"], ["two"], [b"\x01\x02"]),
    1: body(strings=[JOB, "", OWNER]),
    2: body([1, 0], [JOB, "", OWNER]),
    3: body([2, 4096], [""]),
    4: body([2, 4096], [JOB]),
    5: body([2, 100, 0, 0], [JOB, "renamed", OWNER]),
    6: submit(),
    7: body([1], [JOB, OWNER]),
    8: body([1], [JOB, OWNER]),
    9: body(strings=[JOB, "Other", OWNER]),
    10: create(),
    11: body(strings=["Fuzz"]),
    12: body(strings=["Fuzz"]),
    13: body(strings=["Fuzz"]),
    14: body([1], ["Fuzz"]),
    15: body(strings=["Fuzz"]),
    16: body(strings=["Fuzz"]),
    17: body(strings=["Fuzz"]),
    18: body([2, 4096]),
    19: body([2, 4096], ["Fuzz"]),
    20: body([2, 7, 3, 0, 4, 0, 0, 2], ["Fuzz", "changed", "/bin/sh", "/bin/sh", "/bin/bash"], blobs=[b""]),
    21: body([3600]),
    22: body([4096]),
    23: body([0x3FF], ["Fuzz", "/tmp/fuzz.acct"], blobs=[b""]),
    32: body([0], [JOB, "stdout", OWNER]),
}

OPENED = [(10, create()), (13, REQUESTS[13]), (15, REQUESTS[15])]
NOBODY = "FUZZHOST\\nobody"
# Requests of the ordinary client: its own job, and what it may not do.
ORDINARY = {
    "ordinary_job": OPENED + [
        (6, submit(owner=NOBODY), True), (4, REQUESTS[4], True),
        (7, body([1], [JOB, NOBODY]), True), (8, body([1], [JOB, NOBODY]), True),
        (7, body([2], [JOB, NOBODY]), True), (1, body(strings=[JOB, "", NOBODY]), True)],
    "ordinary_refused": OPENED + [
        (6, submit(), True), (12, REQUESTS[12], True), (11, REQUESTS[11], True),
        (23, REQUESTS[23], True), (21, REQUESTS[21], True), (17, REQUESTS[17], True)],
    "ordinary_others_job": OPENED + [
        (6, submit()), (7, body([1], [JOB, NOBODY]), True), (1, body(strings=[JOB, "", NOBODY]), True),
        (5, body([1, 100], [JOB, "mine", NOBODY]), True), (9, body(strings=[JOB, "Fuzz", NOBODY]), True)],
}
SEQUENCES = {
    "queue_life": OPENED + [(19, body([1, 4096], ["Fuzz"])), (20, REQUESTS[20]), (18, body([1, 0])),
                            (12, REQUESTS[12]), (16, REQUESTS[16]), (11, REQUESTS[11])],
    "routing_queue": [(10, create("Route", 2, ("Fuzz@elsewhere",))), (19, body([2, 4096], ["Route"]))],
    "job_life": OPENED + [(6, submit()), (4, REQUESTS[4]), (7, REQUESTS[7]), (8, REQUESTS[8]),
                          (5, REQUESTS[5]), (3, REQUESTS[3]), (1, REQUESTS[1])],
    "job_moved": OPENED + [(10, create("Other")), (13, body(strings=["Other"])), (6, submit(hold=1)),
                           (9, REQUESTS[9]), (17, body(strings=["Other"]))],
    "job_later": OPENED + [(6, submit(start=0x7FFFFFFFFFFFFFFF, recurrence=1)), (14, REQUESTS[14]),
                           (17, REQUESTS[17]), (2, REQUESTS[2])],
    "job_routed_here": OPENED + [(6, submit(origin=1)), (4, body([1, 4096], [JOB])), (17, REQUESTS[17])],
    "server": OPENED + [(23, REQUESTS[23]), (22, REQUESTS[22]), (22, body([0])), (21, REQUESTS[21])],
}


def descriptor_sequences(folder):
    """A queue made and changed, and the server set, with each descriptor of the descriptor
    target's seeds as the request's blob: descriptors from the wire through the handlers."""
    sequences = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as source:
            sd = source.read()
        made = create()[:-8] + struct.pack("<II", 1, len(sd)) + sd  # the blob replaced
        changed = body([2, 7, 3, 0, 4, 0, 0, 1], ["Fuzz", "changed", "/bin/sh", "/bin/sh"], blobs=[sd])
        server = body([0], ["", ""], blobs=[sd])
        sequences["descriptor_" + name] = [(10, made), (19, body([2, 4096], ["Fuzz"])), (20, changed),
                                           (23, server), (22, REQUESTS[22])]
    return sequences


def request(code, data, version=0, ordinary=False):
    """One request; `ordinary` sends it as the target's ordinary client (the account nobody)."""
    return struct.pack("<BBH", code, version | (2 if ordinary else 0), len(data)) + data


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "dispatch_request")
    os.makedirs(folder, exist_ok=True)
    files = {"code_%02d" % code: request(code, data) for code, data in REQUESTS.items()}
    files["code_06_version1"] = request(6, REQUESTS[6], 1)
    here = os.path.dirname(os.path.abspath(__file__))
    sequences = dict(SEQUENCES, **descriptor_sequences(os.path.join(here, "corpus", "descriptor")))
    for name, steps in sequences.items():
        files[name] = b"".join(request(code, data) for code, data in steps)
    for name, steps in ORDINARY.items():
        files[name] = b"".join(request(step[0], step[1], 0, len(step) > 2 and step[2]) for step in steps)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
