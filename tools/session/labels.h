/* LABELS.H - limits of a label and the calls of the printer module */
#define LINE_LEN  81    /* one label line and its end */
#define LABEL_GAP 3     /* empty lines between two labels */

int  printer_open(void);
void printer_text(const char *text);
void printer_feed(int lines);
void printer_close(void);
