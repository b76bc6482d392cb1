"""Reads a feed answer body the way an outside client does and prints what
it found, one line per element or record, for the tests to compare.

usage: feed_check.py xml|json FILE

XML (ElementTree over expat, namespace-aware): "OK", then per element its
path from the root with the media namespace written as "media:", its
attributes as " @name=value" and its text as " =text"; line ends in texts
are written as \\n. JSON: "OK", then the object's members other than
containerContents as "name=value", then per record "record" and its
members as " name=value" in their order. A parse failure prints
"PARSE: " and the parser's complaint.
"""
import json
import sys
import xml.etree.ElementTree as ET

MEDIA = '{http://search.yahoo.com/mrss/}'


def show(text):
    return text.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r').replace('\t', '\\t')


def walk(element, prefix, out):
    name = element.tag.replace(MEDIA, 'media:')
    path = prefix + '/' + name if prefix else name
    line = path
    for key, value in element.attrib.items():
        line += ' @%s=%s' % (key, show(value))
    if element.text and element.text.strip():
        line += ' =' + show(element.text)
    out.append(line)
    for child in element:
        walk(child, path, out)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    data = open(path, 'rb').read()
    out = []
    try:
        if kind == 'json':
            obj = json.loads(data.decode('utf-8'))
            for key, value in obj.items():
                if key != 'containerContents':
                    out.append('%s=%s' % (key, show(str(value))))
            for record in obj.get('containerContents', []):
                out.append('record' + ''.join(' %s=%s' % (k, show(v)) for k, v in record.items()))
        else:
            walk(ET.fromstring(data), '', out)
    except Exception as error:  # any complaint of the parser is the answer
        print('PARSE:', error)
        return
    sys.stdout.write('OK\n' + '\n'.join(out) + '\n')


main()
