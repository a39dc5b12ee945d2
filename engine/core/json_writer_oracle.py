# What Python's json module writes for the values of json_writer_test: each line of the file named
# on the command line is one value as a Python literal, texts given as bytes (decoded with
# surrogateescape, so that bytes that are not UTF-8 come back out as they went in). For each it
# prints the compact form and the form indented by 2, in hexadecimal, on one line.
import ast
import json
import sys


def texts(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    if isinstance(value, list):
        return [texts(v) for v in value]
    if isinstance(value, dict):
        return {k: texts(v) for k, v in value.items()}
    return value


def hex_of(text):
    return text.encode("utf-8", "surrogateescape").hex()


with open(sys.argv[1], encoding="ascii") as lines:
    for line in lines:
        value = texts(ast.literal_eval(line))
        compact = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        indented = json.dumps(value, ensure_ascii=False, indent=2)
        print(hex_of(compact) or "-", hex_of(indented) or "-")
