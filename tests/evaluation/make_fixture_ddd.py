#!/usr/bin/python3
"""Writes a small driver card download file: make_fixture_ddd.py OUT.ddd < layout.json
(the layout keys are described in dddcard.build)."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dddcard  # noqa: E402

with open(sys.argv[1], 'wb') as f:
    f.write(dddcard.build(json.load(sys.stdin)))
