// What the programs call on the decoder front end beside the pipeline: its start-up and the batch's progress
// counters. Free of FFmpeg's headers, so that a program's entry needs none of them.
#pragma once

// Makes the accepted containers, decoders and the file protocol known. Called once per process, from main,
// before the first ffDecoder_New; calling it again makes nothing known twice.
void av_register_all(void);

// Progress counters: bytes of the packets the decode calls have taken up, and the batch's total. The decode
// calls advance bytes_read; the desktop application zeroes both for a batch and sets total_bytes.
extern double bytes_read;
extern double total_bytes;
