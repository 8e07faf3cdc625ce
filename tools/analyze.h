/* pdfcompress --analyze: bytes of a PDF by class of content. */
#ifndef RK_TOOLS_ANALYZE_H
#define RK_TOOLS_ANALYZE_H

#include <stddef.h>

/* Loads the PDF at path and fills bytes[0..analyze_class_count()) with the
 * bytes each class holds (the stream objects of each class whole, header to
 * endobj; the last class is everything else, so the classes sum to the file
 * size). 1 on success; 0 with the reader's reason in err. */
int analyze_file(const char *path, long long bytes[11], char *err, size_t err_cap);

int analyze_class_count(void);
/* The class's JSON key and its label for a table. */
const char *analyze_class_key(int i);
const char *analyze_class_label(int i);

#endif
