// libFuzzer target: arbitrary bytes through the tree builder, the printer, unescaping and framing.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tessel.h"
#include "xml/xml.h"

static Buffer small_memory;
static Buffer large_memory;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The tokenizer's lines on standard output would drown the fuzzer's own; no sink is set.
    if (!freopen("/dev/null", "w", stdout)) abort();
    small_memory = alloc(4096);
    large_memory = alloc(1 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so that any read past its end is caught.
    char* copy = (char*)malloc(size ? size : 1);
    if (size) memcpy(copy, data, size);
    String text = {copy, size};

    XMLElement* unclosed = nullptr;
    XMLElement* unopened = nullptr;
    XMLElement* root = parse_xml_tree(large_memory, text, &unclosed, &unopened);
    print_xml_tree(root, 0);
    if (unclosed) {
        for (XMLElement* e = unclosed; e; e = e->parent) {
            if (e->name.size == 0) abort();  // open elements always have a name
        }
    }
    print_xml_tree(unopened, 0);
    root = parse_xml_tree(small_memory, text, nullptr, nullptr);
    print_xml_tree(root, 0);

    String unescaped = alloc_unescape_xml_text(text);
    if (unescaped.size > text.size) abort();
    dealloc_string(unescaped);

    u64 complete = get_complete_xml_size(text);
    if (complete > size) abort();

    free(copy);
    return 0;
}
