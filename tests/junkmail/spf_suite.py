#!/usr/bin/env python3
"""Turns the SPF test suite (YAML, optionally gzipped) into lines the C++
driver reads. Fields are tab-separated; texts are hex-encoded UTF-8.

  S <scenario number>
  R <name> <TYPE> <field>...   a record (TXT: its strings; MX: preference, exchange)
  T <name>                     the name times out for every type without records before it
  X <name> <TYPE>              questions of that type for the name time out
  C <id> <helo> <host> <mailfrom> <results, comma-separated>

SPF-type records are served as TXT records when the name has no TXT record
of its own, as the suite expects of its drivers.
"""
import gzip
import sys

import yaml


def hx(text):
    return str(text).encode('utf-8').hex()


def main():
    source, target = sys.argv[1], sys.argv[2]
    opener = gzip.open if source.endswith('.gz') else open
    with opener(source, 'rt', encoding='utf-8') as f:
        docs = list(yaml.safe_load_all(f))
    out = []
    for number, doc in enumerate(docs):
        if not doc:
            continue
        out.append('S\t%d' % number)
        for name, records in (doc.get('zonedata') or {}).items():
            name = name.lower().rstrip('.')
            has_txt = any(isinstance(r, dict) and 'TXT' in r for r in records)
            for r in records:
                if r == 'TIMEOUT':
                    out.append('T\t%s' % hx(name))
                    continue
                for rtype, value in r.items():
                    if value == 'TIMEOUT':
                        out.append('X\t%s\t%s' % (hx(name), 'TXT' if rtype == 'SPF' else rtype))
                        continue
                    if rtype == 'SPF':
                        if has_txt:
                            continue
                        rtype = 'TXT'
                    if rtype == 'TXT':
                        strings = [value] if isinstance(value, str) else list(value)
                        if strings == ['NONE']:
                            continue
                        out.append('\t'.join(['R', hx(name), 'TXT'] + [hx(s) for s in strings]))
                    elif rtype == 'MX':
                        out.append('\t'.join(['R', hx(name), 'MX', hx(value[0]), hx(value[1])]))
                    else:
                        out.append('\t'.join(['R', hx(name), rtype, hx(value)]))
        for test_id, t in doc['tests'].items():
            results = t['result'] if isinstance(t['result'], list) else [t['result']]
            out.append('\t'.join(['C', test_id, hx(t.get('helo', '')), hx(t.get('host', '')),
                                  hx(t.get('mailfrom', '')), ','.join(results)]))
    with open(target, 'w', encoding='ascii') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
