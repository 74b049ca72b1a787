// Writes the libFuzzer dictionary of the tool's option targets from the
// option table itself, so a new option reaches the fuzzers without a second
// list to keep: every long name, then the words in the file given.
#include <cstdio>

#include "tool_getparam.hpp"

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s EXTRA_WORDS\n", argv[0]);
        return 2;
    }
    printf("# Long option names of the tool, from its option table.\n");
    for (size_t i = 0; i < aliases_count; i++)
        printf("\"--%s\"\n", aliases[i].name);
    FILE *extra = fopen(argv[1], "r");
    if (!extra)
    {
        perror(argv[1]);
        return 1;
    }
    for (int c; (c = getc(extra)) != EOF;)
        putchar(c);
    fclose(extra);
    return 0;
}
