#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into corpus/py2j and corpus/j2py.

Each seed is written in the decoders' input format (see py2j_fuzz.cpp and
j2py_fuzz.cpp), so that fuzzing starts from every kind of value, the depth
bound, self-containing dicts, wide maps and long texts. Run it again after a
change to a decoder's format.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(direction, name, data):
    folder = os.path.join(HERE, 'corpus', direction)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(bytes(data))


# py2j: a key is a choice byte (below 7: a str) then a str; a str is a form
# byte (0 Latin-1, 1 ASCII, 2 UTF-16 units, 3 code points) and a length.
def py_text(form, points):
    size = {0: 1, 1: 1, 2: 2, 3: 3}[form]
    data = [form, len(points)]
    for point in points:
        data += list(point.to_bytes(size, 'little'))
    return data


def py_key(name):
    return [0] + py_text(0, [ord(c) for c in name])


def py_float(quarters):  # opcode 0: a small float, in quarters
    return [0, quarters & 0xFF]


DICT, NULL_ARGUMENT, NOT_A_DICT, DICT_SUBCLASS = 3, 0, 1, 2


def py2j_seeds():
    write('py2j', 'simple', [DICT] + py_key('a') + py_float(4))
    write('py2j', 'null-argument', [NULL_ARGUMENT])
    write('py2j', 'not-a-dict', [NOT_A_DICT, 8, 2, 4, 6])
    write('py2j', 'scalars',
          [DICT_SUBCLASS]
          + py_key('bool') + [2, 1]
          + py_key('small') + [3, 0xF9]
          + py_key('int64') + [4] + list(struct.pack('<q', -2**63))
          + py_key('wide') + [5, 7] + [0xFF] * 7 + [0x7F]
          + py_key('long-max') + [18, 0]
          + py_key('nan') + [19, 0]
          + py_key('raw') + [1] + list(struct.pack('<d', -0.0)))
    write('py2j', 'beyond-long', [DICT] + py_key('wide') + [5, 9] + [0] * 8 + [1])
    write('py2j', 'long-edge', [DICT] + py_key('edge') + [18, 2])
    write('py2j', 'none', [DICT] + py_key('none') + [11])
    write('py2j', 'texts',
          [DICT]
          + [0] + py_text(2, [0xD83D, 0xDE00, 0xD800]) + [6] + py_text(2, [0xDC00, 0xD800])
          + [0] + py_text(3, [0x1F600, 0, 0xE9]) + [6] + py_text(0, [0, 0xE9, 0x41])
          + [7] + py_text(1, [0x41]) + [17, 3, 0x3D, 0xD8, 0x00, 0xDE])
    for levels in (254, 255, 256):  # 248 + byte % 16 dicts around a float
        write('py2j', 'deep-%d' % levels, [DICT] + py_key('d') + [13, levels - 248, 0] + py_float(2))
    write('py2j', 'deep-rows', [DICT] + py_key('d') + [13, 7, 1, 10, 1, 0])
    write('py2j', 'self-reference', [DICT] + py_key('a') + [7, 1] + py_key('me') + [14, 0])
    write('py2j', 'lists',
          [DICT]
          + py_key('flat') + [8, 3, 2, 4, 3]
          + py_key('rows') + [10, 3, 2, 1, 3, 0, 3, 8, 1, 5])
    write('py2j', 'list-poison', [DICT] + py_key('flat') + [8, 2, 2, 0xFF, 3, 1])
    write('py2j', 'list-of-any', [DICT] + py_key('any') + [9, 2, 11, 6] + py_text(0, [0x62]))
    write('py2j', 'list-empty', [DICT] + py_key('empty') + [8, 0])
    write('py2j', 'wide', [DICT] + py_key('w') + [16, 15] + py_key('t') + [17, 63, 0x41, 0, 0xE9, 0])
    write('py2j', 'other-types',
          [DICT] + py_key('t') + [12, 0, 1] + py_float(1) + py_key('s') + [12, 1]
          + py_key('b') + [12, 2, 2] + py_key('c') + [12, 3] + py_key('o') + [12, 4])
    write('py2j', 'subclasses',
          [DICT] + py_key('i') + [15, 3, 7] + py_key('f') + [15] + py_float(6)
          + py_key('s') + [15, 6] + py_text(0, [0x78]) + py_key('l') + [15, 8, 1, 2]
          + py_key('d') + [15, 7, 1] + py_key('x') + py_float(1))


# j2py: the first byte picks the map class (0 HashMap, 1 LinkedHashMap,
# 2 TreeMap, 3 Hashtable, 4 ConcurrentHashMap), an object that is not a map
# (6, 7), a null map (8) or a matrix (9). A key is a choice byte (below 6: a
# String, 6 null, 7 an Integer) then, for a String, a form byte (0 ASCII,
# 1 Latin-1, 2 any UTF-16 units) and a length.
def j_text(form, units):
    data = [form, len(units)]
    for unit in units:
        data += list(unit.to_bytes(2 if form == 2 else 1, 'little'))
    return data


def j_key(name):
    return [0] + j_text(0, [ord(c) for c in name])


def j_int(number):
    return [0] + list(struct.pack('<i', number))


def j2py_seeds():
    write('j2py', 'simple', [0] + j_key('a') + j_int(7))
    write('j2py', 'every-value',
          [1]
          + j_key('i') + j_int(-5)
          + j_key('d') + [1] + list(struct.pack('<d', -0.0))
          + j_key('s') + [2] + j_text(2, [0xD83D, 0xDE00, 0xDC00, 0xD800, 0])
          + j_key('z') + [3, 1]
          + j_key('c') + [4, 0x00, 0xD8]
          + j_key('da') + [5, 3, 4, 0xFF] + list(struct.pack('<d', float('nan'))) + [0x80]
          + j_key('ia') + [6, 2, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F]
          + j_key('dd') + [7, 3, 2, 1, 2, 0, 0xFE]
          + j_key('ii') + [8, 2, 1, 9, 0xFE]
          + j_key('edges') + [18, 5]
          + j_key('inf') + [19, 2])
    write('j2py', 'left-out',
          [0]
          + j_key('long') + [9] + [1] * 8 + j_key('float') + [10, 4] + j_key('short') + [11, 1]
          + j_key('map') + [12] + j_text(0, [0x6B]) + j_key('null') + [13]
          + j_key('boxed') + [14, 0] + j_key('object') + [15] + j_key('nullrow') + [7, 2, 1, 4, 0xFF]
          + [6] + j_int(1) + [7, 9] + j_int(2) + j_key('kept') + j_int(3))
    for kind in (2, 3, 4):  # TreeMap, Hashtable, ConcurrentHashMap
        write('j2py', 'map-class-%d' % kind,
              [kind] + j_key('b') + j_int(2) + j_key('a') + [2] + j_text(1, [0xE9]) + [6] + j_int(1)
              + j_key('n') + [13])
    write('j2py', 'not-a-map', [6])
    write('j2py', 'null-map', [8])
    write('j2py', 'wide', [0] + j_key('t') + [16, 63, 0x3D, 0xD8, 0x00, 0xDE] + j_key('ia') + [17, 31])
    write('j2py', 'matrix', [9, 0, 3, 2, 4, 8, 0, 0xFE])
    write('j2py', 'matrix-null-row', [9, 1, 2, 1, 4, 0xFF])
    write('j2py', 'matrix-wide', [9, 3, 19, 7, 4])
    for kind in (4, 5, 6, 7):  # null, int[][], double[], another array
        write('j2py', 'matrix-other-%d' % kind, [9, kind, 1, 1, 1])


py2j_seeds()
j2py_seeds()
