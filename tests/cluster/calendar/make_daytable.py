#!/usr/bin/env python3
"""Writes daytable.txt: one line per month from 1753 to 2100, made with Python's datetime
(proleptic Gregorian), for the day-function tests.

Each line: year month(1-12) days-in-month ordinal-of-day-1 weekday-of-day-1 (0 Sunday)
day-of-year-of-day-1. Run once; the output is committed and the tests read it."""
import datetime
import os

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "daytable.txt")
with open(out, "w") as f:
    f.write("# year month days ordinal weekday dayofyear (datetime, 1753-2100)\n")
    for y in range(1753, 2101):
        for m in range(1, 13):
            first = datetime.date(y, m, 1)
            nxt = datetime.date(y + (m == 12), m % 12 + 1, 1)
            days = (nxt - first).days
            wd = first.isoweekday() % 7
            doy = first.timetuple().tm_yday
            f.write(f"{y} {m} {days} {first.toordinal()} {wd} {doy}\n")
