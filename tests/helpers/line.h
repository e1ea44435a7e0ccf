/*
 * A line of text built in the caller's buffer, with neither the heap nor
 * stdio: the preloaded helpers run inside malloc, or in a child that shares
 * its parent's memory.
 */
#ifndef VELMORA_TEST_LINE_H
#define VELMORA_TEST_LINE_H

#include <stddef.h>
#include <string.h>

static inline void append_text(char *line, size_t *used, const char *text)
{
    size_t length = strlen(text);
    memcpy(line + *used, text, length);
    *used += length;
}

static inline void append_decimal(char *line, size_t *used, unsigned long long value)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        line[(*used)++] = digits[--count];
}

#endif
