/* PRINTER.C - the label printer, a 9-pin printer on the first parallel port */
#include <stdio.h>
#include "labels.h"

static FILE *prn;

int printer_open(void)
{
    prn = fopen("PRN", "wb");
    if (prn == NULL)
        return 0;
    fputs("\033@", prn);        /* reset */
    fputs("\033x\001", prn);    /* letter quality */
    return 1;
}

void printer_text(const char *text)
{
    fputs(text, prn);
}

void printer_feed(int lines)
{
    while (lines-- > 0)
        fputs("\r\n", prn);
}

void printer_close(void)
{
    fputc('\f', prn);
    fclose(prn);
}
