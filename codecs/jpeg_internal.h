// Private pieces the JPEG decoder shares with the file front-ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Copy text into the decoder's 256-byte message buffer (truncated to 255
// characters) and return the buffer's address.
const char *jpeg_set_message(const char *text);

// ko_jpeg_decode_impl with the IDCT routine chosen by the caller (an
// instruction-set level of jpeg_dct.h, or -1 for the best one). The tests
// use it to hold every routine to the reference arithmetic; isa = -2 selects
// the reference routine itself.
uint8_t *jpeg_decode_with(const uint8_t *data, size_t size, int *width, int *height,
                          const char **message, int isa);

// ko_jpeg_write_mem with the forward DCT chosen the same way.
uint8_t *jpeg_encode_with(int width, int height, const uint8_t *pixels, int quality,
                          size_t *out_len, int isa);

// ko_jpeg_write_mem writing a one-component (grey) frame: the samples are
// the first byte of each RGBA pixel; quality picks the luminance table as
// for colour.
uint8_t *jpeg_encode_grey(int width, int height, const uint8_t *pixels, int quality, size_t *out_len);

// Where an encoder takes an image's rows from: row(user, y, scratch) gives
// row y (width RGBA pixels), either its own memory or scratch (width * 4
// bytes) filled; each row is asked for once, top to bottom.
struct jpeg_rows {
    const uint8_t *(*row)(void *user, int y, uint8_t *scratch);
    void *user;
};
// ko_jpeg_write_mem (ncomp 3) or jpeg_encode_grey (ncomp 1), the same
// bytes, over rows made as the encoder needs them: no whole RGBA copy of
// the image is held.
uint8_t *jpeg_encode_rows(int width, int height, const jpeg_rows &src, int quality, int ncomp,
                          size_t *out_len);
// A four-component frame of C, M, Y, K samples (the four bytes of each
// pixel, as they are) under an Adobe segment with transform 0, every
// component at full resolution on the luminance tables.
uint8_t *jpeg_encode_cmyk(int width, int height, const uint8_t *pixels, int quality, size_t *out_len);

// The luminance quantisation table (natural order) the encoders use at
// this quality.
void jpeg_luma_table(int quality, int32_t q[64]);

// What the image path needs besides the pixels. color_transform is set by
// the caller: -1 to read the colour space from the stream, 0 to take three
// components as RGB and four as CMYK, 1 as YCbCr and YCCK (a PDF's
// /ColorTransform). On success components is the frame's count and
// complete is 1 when the scan was decoded to its end without blocks left
// out (a cut or damaged scan leaves mid-grey blocks).
// raw_cmyk set to 1 asks for a four-component CMYK frame's samples as they
// are stored (C, M, Y, K per pixel) instead of RGBA; other frames come as
// RGBA still.
struct jpeg_decode_info {
    int color_transform;
    int components;
    int complete;
    int raw_cmyk = 0;
};

uint8_t *jpeg_decode_ex(const uint8_t *data, size_t size, int *width, int *height,
                        const char **message, jpeg_decode_info *info);

// A decoded scan held as its component planes, turned into RGBA rows on
// demand: what jpeg_decode_ex gives (raw_cmyk 0), one row at a time, without
// the whole RGBA image in memory. jpeg_scan_decode fails as jpeg_decode_ex
// does; jpeg_scan_row writes row y (0 <= y < height) as width RGBA pixels.
struct jpeg_scan;
jpeg_scan *jpeg_scan_decode(const uint8_t *data, size_t size, int *width, int *height, const char **message,
                            jpeg_decode_info *info);
void jpeg_scan_row(const jpeg_scan *s, int y, uint8_t *rgba);
void jpeg_scan_free(jpeg_scan *s);
