/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Preloaded into vorlix-host by the test of its signal handling: libsndfile's frame read, replaced
   by one that overflows the stack, as a crash deep inside a render would, once the render has made
   its temporary output file. */
#include <sndfile.h>

static void (*volatile again) (int);

static void dive (int depth)
{
    volatile char frame[512];
    frame[0] = (char) depth;
    again (depth + 1);
    frame[1] = frame[0];
}

sf_count_t sf_readf_float (SNDFILE* file, float* frames, sf_count_t count)
{
    (void) file;
    (void) frames;
    (void) count;
    again = dive;
    dive (0);
    return 0;
}
