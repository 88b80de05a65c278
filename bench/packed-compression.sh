#!/usr/bin/env bash
# What compressing a packed profile's columns would give: each section of a
# packed file is cut out and given to the zstd command's benchmark mode
# (zstd -b, one thread), which prints its compressed size and its compression
# and decompression speeds. Also the size of a simple integer coding of the
# cycles (each start as the difference from the one before, each end as the
# duration, as LEB128 bytes). Opening a compressed file would add the
# decompression time of every section to the open.
#
#   bash bench/packed-compression.sh PACKED [LEVEL]     # LEVEL default 1
set -euo pipefail
{
packed=${1:?usage: packed-compression.sh PACKED [LEVEL]}
level=${2:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-packed-sections.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$packed" "$work" <<'PY'
import struct, sys
path, out = sys.argv[1], sys.argv[2]
names = ["text_offsets", "text_bytes", "physical_tile", "tile_sample_offsets", "start_cycle", "end_cycle",
         "local_index", "phase", "epoch", "exchange_event_cycles", "kind", "kernel", "operation",
         "metadata_offsets", "activity_offsets", "metadata", "activity_kind", "activity_start_cycle",
         "activity_end_cycle"]
with open(path, "rb") as f:
    data = f.read()
count = struct.unpack_from("<I", data, 32)[0]
sections = {}
for i in range(count):
    _, _, offset, length, _ = struct.unpack_from("<IIQQQ", data, 64 + 32 * i)
    sections[names[i]] = data[offset:offset + length]
    with open(f"{out}/{i + 1:02d}-{names[i]}", "wb") as f:
        f.write(sections[names[i]])
def leb128(values):
    n = 0
    for v in values:
        n += 1
        while v >= 0x80:
            v >>= 7
            n += 1
    return n
import array
start = array.array("I", sections["start_cycle"])
end = array.array("I", sections["end_cycle"])
deltas = [((start[i] - (start[i - 1] if i else 0)) & 0xFFFFFFFF) for i in range(len(start))]
durations = [((end[i] - start[i]) & 0xFFFFFFFF) for i in range(len(start))]
raw = len(sections["start_cycle"]) + len(sections["end_cycle"])
coded = leb128(deltas) + leb128(durations)
print(f"file {len(data)} bytes; start_cycle + end_cycle {raw} bytes, "
      f"as LEB128 start differences and durations {coded} bytes ({coded / raw:.2f}x)")
PY
total=0
for section in "$work"/*; do
  bytes=$(stat -c %s "$section")
  (( bytes == 0 )) && continue
  zstd -b"$level" -i1 -T1 -q "$section" 2>&1 | tr '\r' '\n' | grep -v '^ *$' | tail -n 1 | sed "s|^|$(basename "$section"): |"
done
exit 0
}
