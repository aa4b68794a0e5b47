#!/usr/bin/env python3
"""Writes a synthetic dump directory shaped like mongodump's output.

Several databases, one .bson file and one .metadata.json file per collection,
documents with the field mix of a shop/CRM workload (ObjectIds, dates, short
strings from word lists, numbers, nested documents and arrays). Collection
sizes range from a few hundred bytes to one file of --big-mib MiB.

Usage: make_dump.py <out-dir> [--big-mib 1100] [--seed 7]
"""
import argparse
import datetime as dt
import json
import os
import random
import sys

import bson
from bson import ObjectId

WORDS = ("alpha bravo cedar delta ember falcon garnet harbor indigo juniper kepler lumen "
         "marble nectar onyx pepper quartz raven sierra timber umber velvet willow xenon "
         "yonder zephyr amber basil cobalt dune eagle fjord glacier hazel iris jasper kite "
         "lotus maple nova olive pine quill ridge sage thistle unity vale wren yarrow zinc").split()
FIRST = "Ada Ben Cara Dev Eli Fay Gus Hana Ivo Jun Kai Lea Max Nia Oto Pia Quin Rosa Sam Tia Uma Vic Wes Xia Yan Zoe".split()
LAST = "Abbott Baker Chen Diaz Evans Fischer Garcia Hughes Ito Jensen Khan Lopez Meyer Novak Olsen Patel Quinn Rossi Silva Tanaka Ueda Vogel Weber Young Zhou".split()
CITIES = "Lisbon Oslo Lyon Porto Graz Turku Gent Bern Split Cork Brno Riga Malmo Bilbao Krakow Utrecht".split()
STATUSES = ["pending", "paid", "shipped", "delivered", "returned", "cancelled"]
CURRENCIES = ["EUR", "USD", "GBP", "SEK"]
EVENTS = ["page_view", "add_to_cart", "checkout", "search", "login", "logout", "click"]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.t = dt.datetime(2023, 1, 1, tzinfo=dt.timezone.utc)

    def oid(self):
        self.t += dt.timedelta(milliseconds=self.r.randint(5, 900))
        return ObjectId.from_datetime(self.t).binary[:4] + self.r.getrandbits(64).to_bytes(8, "big")

    def words(self, lo, hi):
        return " ".join(self.r.choice(WORDS) for _ in range(self.r.randint(lo, hi)))

    def person(self):
        f, l = self.r.choice(FIRST), self.r.choice(LAST)
        return {"first": f, "last": l,
                "email": f"{f.lower()}.{l.lower()}{self.r.randint(1, 9999)}@example.{self.r.choice(['com', 'org', 'net'])}"}

    def address(self):
        return {"street": f"{self.r.randint(1, 300)} {self.r.choice(WORDS).title()} Street",
                "city": self.r.choice(CITIES), "zip": f"{self.r.randint(1000, 99999):05d}"}


def order(g):
    items = [{"sku": f"SKU-{g.r.randint(1, 50000):06d}", "qty": g.r.randint(1, 5),
              "price": round(g.r.uniform(1, 400), 2), "name": g.words(1, 3)}
             for _ in range(g.r.randint(1, 6))]
    return {"_id": ObjectId(g.oid()), "customer": g.person(), "ship_to": g.address(),
            "items": items, "total": round(sum(i["price"] * i["qty"] for i in items), 2),
            "currency": g.r.choice(CURRENCIES), "status": g.r.choice(STATUSES),
            "created": g.t, "notes": g.words(0, 12), "gift": g.r.random() < 0.1}


def customer(g):
    p = g.person()
    p.update({"_id": ObjectId(g.oid()), "address": g.address(), "since": g.t,
              "tags": [g.r.choice(WORDS) for _ in range(g.r.randint(0, 5))],
              "score": g.r.randint(0, 1000), "phone": f"+{g.r.randint(10, 99)} {g.r.randint(100000000, 999999999)}"})
    return p


def product(g):
    return {"_id": ObjectId(g.oid()), "sku": f"SKU-{g.r.randint(1, 50000):06d}", "title": g.words(2, 5).title(),
            "description": g.words(15, 60), "price": round(g.r.uniform(1, 400), 2),
            "stock": g.r.randint(0, 500), "attrs": {w: g.r.randint(0, 99) for w in g.r.sample(WORDS, 4)}}


def event(g):
    return {"_id": ObjectId(g.oid()), "type": g.r.choice(EVENTS), "at": g.t, "session": g.r.getrandbits(48),
            "path": "/" + "/".join(g.r.choice(WORDS) for _ in range(g.r.randint(1, 4))),
            "ms": g.r.randint(1, 4000), "ua": f"Mozilla/5.0 ({g.r.choice(['X11', 'Windows NT 10.0', 'Macintosh'])})"}


def note(g):
    return {"_id": ObjectId(g.oid()), "author": g.person(), "at": g.t, "body": g.words(20, 200),
            "pinned": g.r.random() < 0.05}


def write_collection(root, db, name, make, size, seed):
    g = Gen(seed)
    d = os.path.join(root, db)
    os.makedirs(d, exist_ok=True)
    written = 0
    buf = []
    with open(os.path.join(d, name + ".bson"), "wb") as f:
        while written < size:
            b = bson.encode(make(g))
            buf.append(b)
            written += len(b)
            if len(buf) >= 4096:
                f.write(b"".join(buf))
                buf.clear()
        f.write(b"".join(buf))
    meta = {"indexes": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}],
            "uuid": "%032x" % random.Random(seed).getrandbits(128), "collectionName": name, "type": "collection"}
    with open(os.path.join(d, name + ".metadata.json"), "w") as f:
        json.dump(meta, f)
    return written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--big-mib", type=int, default=1100)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    MiB = 1 << 20
    plan = [
        ("shop", "orders", order, a.big_mib * MiB),
        ("shop", "customers", customer, 96 * MiB),
        ("shop", "products", product, 24 * MiB),
        ("shop", "Coupons", customer, 300 * 1024),
        ("analytics", "events", event, 160 * MiB),
        ("analytics", "sessions", event, 12 * MiB),
        ("analytics", "daily_rollup", product, 2 * MiB),
        ("crm", "notes", note, 48 * MiB),
        ("crm", "contacts", customer, 8 * MiB),
        ("crm", "tags", product, 700),
        ("admin", "system.version", note, 200),
    ]
    total = 0
    for i, (db, name, make, size) in enumerate(plan):
        total += write_collection(a.out, db, name, make, size, a.seed * 1000 + i)
        print(f"  {db}/{name}.bson", file=sys.stderr)
    with open(os.path.join(a.out, "oplog.bson"), "wb"):
        pass
    print(f"dump: {total / MiB:.0f} MiB of BSON in {a.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
