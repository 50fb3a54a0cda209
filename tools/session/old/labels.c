/* LABELS.C - the first version: one address line per label line */
#include <stdio.h>

int main(void)
{
    char line[81];
    FILE *in = fopen("ADDRESS.DAT", "r");
    FILE *prn = fopen("PRN", "w");

    while (fgets(line, sizeof line, in) != NULL) {
        fputs(line, prn);
    }
    fclose(prn);
    return 0;
}
