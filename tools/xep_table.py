#!/usr/bin/env python3
"""Writes the C++ source of the supported-extensions table at build time.

Inputs:
- DOCS: the folder with the published extension documents (xep-NNNN.xml, at the version the
  program implements) and xep.ent, the only external entities they may use;
- SUPPORT: the program's own tab-separated list (number, version, status, note).

The output defines one text blob and the records and blocks as offsets into it (see
src/tessarin/gui/supported_xeps_table.hpp).

Usage: tools/xep_table.py DOCS SUPPORT OUTPUT
"""
import html
import os
import re
import sys
import xml.parsers.expat


class Node:
    def __init__(self, tag, attrs):
        self.tag = tag
        self.attrs = attrs
        self.children = []

    def find(self, tag):
        for child in self.children:
            if isinstance(child, Node) and child.tag == tag:
                return child
        return None

    def findall(self, tag):
        return [c for c in self.children if isinstance(c, Node) and c.tag == tag]

    def text(self):
        return ''.join(c if isinstance(c, str) else c.text() for c in self.children)


def parse_document(path, entity_file):
    """Parses one document; the only external entity it may load is xep.ent."""
    root = Node('#root', {})
    stack = [root]

    def start(tag, attrs):
        node = Node(tag, attrs)
        stack[-1].children.append(node)
        stack.append(node)

    def end(tag):
        stack.pop()

    def data(text):
        children = stack[-1].children
        if children and isinstance(children[-1], str):
            children[-1] += text
        else:
            children.append(text)

    def configure(parser):
        parser.StartElementHandler = start
        parser.EndElementHandler = end
        parser.CharacterDataHandler = data
        parser.SetParamEntityParsing(xml.parsers.expat.XML_PARAM_ENTITY_PARSING_ALWAYS)
        parser.ExternalEntityRefHandler = external

    def external(context, base, system_id, public_id):
        if os.path.basename(system_id or '') != 'xep.ent':
            return 1  # xep.dtd and anything else: not loaded
        sub = parser.ExternalEntityParserCreate(context)
        configure(sub)
        with open(entity_file, 'rb') as f:
            sub.Parse(f.read(), True)
        return 1

    parser = xml.parsers.expat.ParserCreate()
    parser.UseForeignDTD(False)
    configure(parser)
    with open(path, 'rb') as f:
        parser.Parse(f.read(), True)
    return root.find('xep')


def squash(text):
    return re.sub(r'\s+', ' ', text)


def inline(node):
    """Rich text of an element's content: <tt>, <b>, <br> and character entities."""
    out = []
    for child in node.children:
        if isinstance(child, str):
            out.append(html.escape(squash(child), quote=False))
        elif child.tag == 'note':
            continue  # footnotes are not shown inline
        elif child.tag in ('tt', 'code'):
            out.append('<tt>' + inline(child) + '</tt>')
        elif child.tag in ('strong', 'em', 'cite'):
            out.append('<b>' + inline(child) + '</b>')
        elif child.tag == 'br':
            out.append('<br>')
        elif child.tag in ('ul', 'ol'):
            out.append(list_html(child))
        elif child.tag == 'p':
            out.append(inline(child).strip() + '<br>')
        else:
            out.append(inline(child))
    return ''.join(out)


def list_html(node):
    items = ''.join('<li>' + inline(li).strip() + '</li>' for li in node.findall('li'))
    return '<%s>%s</%s>' % (node.tag, items, node.tag)


def table_rows(table):
    rows = []
    labels = []
    for tr in [c for c in table.children if isinstance(c, Node)]:
        if tr.tag != 'tr':
            continue
        headers = tr.findall('th')
        cells = tr.findall('td')
        if headers and not cells:
            labels = [squash(th.text()).strip() for th in headers]
            continue
        fields = []
        for i, td in enumerate(cells):
            value = inline(td).strip()
            label = labels[i] if i < len(labels) else ''
            fields.append(('<b>%s:</b> ' % html.escape(label, quote=False) if label else '') + value)
        rows.append('<br>'.join(fields))
    return rows


def body_blocks(node, blocks):
    for child in node.children:
        if not isinstance(child, Node):
            continue
        tag = child.tag
        section = re.fullmatch(r'section([1-5])', tag)
        if section:
            blocks.append(('heading', squash(child.attrs.get('topic', '')).strip(), '',
                           int(section.group(1))))
            body_blocks(child, blocks)
        elif tag == 'p':
            text = inline(child).strip()
            if text:
                blocks.append(('paragraph', text, '', 0))
        elif tag in ('example', 'code'):
            blocks.append(('code', child.text().strip('\n'), squash(child.attrs.get('caption', '')).strip(), 0))
        elif tag in ('ul', 'ol'):
            blocks.append(('list', list_html(child), '', 0))
        elif tag == 'table':
            for row in table_rows(child):
                blocks.append(('tableRow', row, '', 0))
        elif tag == 'dl':
            for di in child.findall('di'):
                dt, dd = di.find('dt'), di.find('dd')
                term = inline(dt).strip() if dt else ''
                text = inline(dd).strip() if dd else ''
                blocks.append(('paragraph', '<b>%s</b>: %s' % (term, text), '', 0))
        elif tag in ('note', 'header'):
            continue
        else:
            body_blocks(child, blocks)


LEGAL = [('copyright', 'Copyright'), ('permissions', 'Permissions'),
         ('warranty', 'Disclaimer of Warranty'), ('liability', 'Limitation of Liability'),
         ('conformance', 'IPR Conformance')]


def document_blocks(xep):
    header = xep.find('header')
    blocks = [('paragraph', inline(header.find('abstract')).strip(), 'Abstract', 0)]
    authors = []
    for author in header.findall('author'):
        first = author.find('firstname')
        last = author.find('surname')
        name = ' '.join(squash(n.text()).strip() for n in (first, last) if n is not None)
        authors.append(html.escape(name, quote=False))
    blocks.append(('paragraph', '<br>'.join(authors), 'Authors', 0))
    blocks.append(('heading', 'Legal Notice', '', 1))
    legal = header.find('legal')
    for tag, label in LEGAL:
        part = legal.find(tag) if legal else None
        blocks.append(('paragraph', inline(part).strip() if part else '', label, 0))
    blocks.append(('heading', 'Revision History', '', 1))
    for revision in header.findall('revision'):
        def field(tag):
            node = revision.find(tag)
            return squash(node.text()).strip() if node else ''
        caption = '%s \u2014 %s (%s)' % (field('version'), field('date'), field('initials'))
        remark = revision.find('remark')
        text = inline(remark).strip() if remark else ''
        if text.endswith('<br>'):
            text = text[:-4]
        blocks.append(('paragraph', text, caption, 0))
    body_blocks(xep, blocks)
    return blocks


def cxx_literal(text):
    out = []
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n"\n"')
        elif ord(ch) < 0x20 or ch == '\x7f':
            out.append('\\%03o' % ord(ch))
        elif ch == '?':
            out.append('\\?')
        else:
            out.append(ch)
    return ''.join(out)


def write_empty_table(output):
    # A build without the documents: an empty list, so the rest of the application builds.
    with open(output, 'w', encoding='utf-8') as out:
        out.write('// Generated by tools/xep_table.py without the extension documents.\n')
        out.write('#include "tessarin/gui/supported_xeps_table.hpp"\n\n')
        out.write('namespace tessarin::gui::xep_table {\n\n')
        out.write('const char kText[] = "";\n')
        out.write('const GeneratedBlock kBlocks[1] = {};\n')
        out.write('const GeneratedXep kXeps[1] = {};\n')
        out.write('const std::size_t kXepCount = 0;\n')
        out.write('const std::size_t kBlockCount = 0;\n\n')
        out.write('}  // namespace tessarin::gui::xep_table\n')


def main():
    docs, support_file, output = sys.argv[1:4]
    allow_missing = sys.argv[4:5] == ['--allow-missing']
    entity_file = os.path.join(docs, 'xep.ent')
    if not os.path.isfile(entity_file) and allow_missing:
        write_empty_table(output)
        return
    if not os.path.isfile(entity_file):
        sys.exit('xep_table: the extension documents are missing: no %s (the folder comes with '
                 'the project data, beside the project; set TESSARIN_XEP_DOCS to its path)'
                 % entity_file)
    with open(support_file, encoding='utf-8') as f:
        lines = f.read().splitlines()[1:]
    blob = []
    size = 0
    offsets = {}

    def intern(text):
        nonlocal size
        data = text.encode('utf-8')
        if text not in offsets:
            offsets[text] = size
            blob.append(text)
            size += len(data)
        return '{%d, %d}' % (offsets[text], len(data))

    records = []
    block_rows = []
    for line in lines:
        number, version, status, note = (line.split('\t') + [''])[:4]
        path = os.path.join(docs, 'xep-%s.xml' % number)
        if not os.path.isfile(path):
            sys.exit('xep_table: the extension document %s is missing' % path)
        xep = parse_document(path, entity_file)
        header = xep.find('header')
        name = squash(header.find('title').text()).strip()
        abstract = squash(header.find('abstract').text()).strip()
        official = squash(header.find('status').text()).strip()
        kind = squash(header.find('type').text()).strip()
        first = len(block_rows)
        for block_kind, text, caption, level in document_blocks(xep):
            block_rows.append('{%s, %s, %s, %d}' % (intern(block_kind), intern(text), intern(caption), level))
        records.append('{%s, %s, %s, %s, %s, %s, %s, %s, %d, %d}' % (
            intern(number), intern(name), intern(abstract), intern(official), intern(kind),
            intern(status), intern(version), intern(note), first, len(block_rows) - first))
    with open(output, 'w', encoding='utf-8') as out:
        out.write('// Generated by tools/xep_table.py from the extension documents; not edited by hand.\n')
        out.write('#include "tessarin/gui/supported_xeps_table.hpp"\n\n')
        out.write('namespace tessarin::gui::xep_table {\n\n')
        out.write('const char kText[] =\n"')
        out.write(''.join(cxx_literal(t) for t in blob))
        out.write('";\n\n')
        out.write('const GeneratedBlock kBlocks[] = {\n%s\n};\n\n' % ',\n'.join(block_rows))
        out.write('const GeneratedXep kXeps[] = {\n%s\n};\n\n' % ',\n'.join(records))
        out.write('const std::size_t kXepCount = %d;\n' % len(records))
        out.write('const std::size_t kBlockCount = %d;\n\n' % len(block_rows))
        out.write('}  // namespace tessarin::gui::xep_table\n')


if __name__ == '__main__':
    main()
