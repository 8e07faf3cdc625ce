// JPEG file front-ends: decode a file, encode to a file, read a file's
// frame header.

#include "ko_codecs.h"

#include "codecs/jpeg_internal.h"

#include <stdio.h>
#include <stdlib.h>

// Whole file into a heap block. Lengths come from ftell as a signed 32-bit
// value, so files of 2 GiB or more count as unreadable, as do files of one
// byte or less.
static int jpg_read_file(const char *path, uint8_t **data, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return 0;
    }
    long pos = ftell(f);
    // A failed ftell or a size above INT32_MAX becomes -1, so the n <= 1 test below rejects it
    // along with empty and one-byte files.
    if (pos < 0 || pos > INT32_MAX) pos = -1;
    int32_t n = (int32_t)pos;
    if (n <= 1) {
        fclose(f);
        return 0;
    }
    rewind(f);
    uint8_t *buf = (uint8_t *)malloc((size_t)n);
    if (!buf) {
        fclose(f);
        return 0;
    }
    if (fread(buf, 1, (size_t)n, f) != (size_t)n) {
        free(buf);
        fclose(f);
        return 0;
    }
    fclose(f);
    *data = buf;
    *len = (size_t)n;
    return 1;
}

uint8_t *ko_jpeg_decode(const char *path, int *width, int *height, const char **message)
{
    uint8_t *data = nullptr;
    size_t len = 0;
    if (!path || !jpg_read_file(path, &data, &len)) {
        // The optional message points into the decoder's shared message buffer, so it stays valid
        // only until the next message is set.
        const char *m = jpeg_set_message("jpeg: cannot read file");
        if (message) *message = m;
        return nullptr;
    }
    uint8_t *px = ko_jpeg_decode_impl(data, len, width, height, message);
    free(data);
    return px;
}

int ko_jpeg_write(const char *path, int width, int height, const uint8_t *pixels)
{
    size_t len = 0;
    // Quality is fixed at 75 for every file this writes.
    uint8_t *jpg = ko_jpeg_write_mem(width, height, pixels, 75, &len);
    if (!jpg) return 0;
    FILE *f = path ? fopen(path, "wb") : nullptr;
    if (!f) {
        free(jpg);
        return 0;
    }
    size_t written = fwrite(jpg, 1, len, f);
    fclose(f);
    free(jpg);
    return written == len ? 1 : 0;
}

int ko_jpeg_info(const char *path, int *width, int *height, int *ncomp)
{
    uint8_t *d = nullptr;
    size_t size = 0;
    if (!path || !jpg_read_file(path, &d, &size)) return 0;
    int w = 0, h = 0, nc = 0;
    bool found = false;
    if (size > 5) {
        // Scanning starts at offset 2, just past the two-byte start marker, which is not examined.
        size_t p = 2;
        for (;;) {
            if (d[p] != 0xFF) break;
            size_t m = p;
            while (m + 1 < size && d[m + 1] == 0xFF) m++;
            if (m + 1 >= size) break;
            int c = d[m + 1];
            // 0x01 and 0xD0 to 0xD9 are markers with no length field, so p moves two bytes past
            // the code.
            if (c == 0x01 || (c >= 0xD0 && c <= 0xD9)) {
                p = m + 2;
            } else if (c == 0x00) {
                // p lands on the 0x00 itself, which is not 0xFF, so the next pass stops the scan.
                p = m + 1;
            } else {
                if (m + 4 > size) break;
                // The big-endian length counts its own two bytes, so the next marker sits at m + 2
                // + L.
                size_t L = (size_t)(d[m + 2] << 8 | d[m + 3]);
                if (m + 2 + L > size) break;
                // The mask keeps 0xC0 and 0xC2 only (0xC2 & 0xFD = 0xC0). Height comes after the
                // precision byte at m + 4.
                if ((c & 0xFD) == 0xC0 && L > 8) {
                    h = d[m + 5] << 8 | d[m + 6];
                    w = d[m + 7] << 8 | d[m + 8];
                    nc = d[m + 9];
                    // A header with zero components is passed over, and the walk looks for a later
                    // frame header.
                    if (nc != 0) {
                        found = true;
                        break;
                    }
                }
                p = m + 2 + L;
            }
            if (p + 4 > size) break;
        }
    }
    free(d);
    if (!found || w == 0 || h == 0 || nc < 1 || nc > 4) return 0;
    if (width) *width = w;
    if (height) *height = h;
    if (ncomp) *ncomp = nc;
    return 1;
}
