# Makes the benchmark tree: text of mixed repetitiveness, some incompressible
# and some sparse data, SIZE MiB in all.
# Usage: python3 bench/bench_tree.py DIR SIZE_MIB
import os, random, sys

root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 11)))
         for _ in range(5000)]
base = ' '.join(rng.choice(words) for _ in range(200000)).encode()
os.makedirs(root)
made = n = 0
while made < total:
    kind = n % 10
    size = min(rng.randint(1 << 14, 4 << 20), total - made)
    if kind == 0:
        body = os.urandom(size)
    elif kind == 1:
        body = (b'\0' * 4096 + os.urandom(64)) * (size // 4160 + 1)
    else:
        parts, have = [], 0
        while have < size:
            at = rng.randrange(len(base) - 65536)
            piece = base[at:at + rng.randint(512, 65536)]
            parts.append(piece)
            have += len(piece)
        body = b''.join(parts)
    body = body[:size]
    sub = os.path.join(root, 'd%d' % (n // 50))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, 'f%d' % n), 'wb') as f:
        f.write(body)
    made += len(body)
    n += 1
