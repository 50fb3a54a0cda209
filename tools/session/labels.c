/* LABELS.C - prints mailing labels from an address file on the printer */
#include <stdio.h>
#include <string.h>
#include "labels.h"

/* Copies an address file to the printer line by line; an empty line ends a label and becomes the
   gap. */
static char line[LINE_LEN];

int main(int argc, char *argv[])
{
    FILE *in;
    int count = 0;

    if (argc < 2) {
        puts("usage: LABELS file");
        return 1;
    }
    in = fopen(argv[1], "r");
    if (in == NULL) {
        printf("Cannot open %s\n", argv[1]);
        return 1;
    }
    /* Opened after the input, so a bad file name sends nothing to the printer. */
    if (!printer_open()) {
        puts("Printer not ready");
        return 2;
    }
    while (fgets(line, sizeof line, in) != NULL) {
        /* fgets keeps the newline; a line holding blanks is printed as text. */
        if (strcmp(line, "\n") == 0) {
            printer_feed(LABEL_GAP);
            count++;
        } else {
            printer_text(line);
        }
    }
    printer_close();
    fclose(in);
    printf("%d labels printed\n", count);
    return 0;
}
