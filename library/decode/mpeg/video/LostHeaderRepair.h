// The video reader's look at a loss of transport packets (QKZ_TSRd::LossExaminer): where the
// packets that went held a GOP header and the header of its I picture, the I picture's slices
// mostly arrived, appended to what arrived of the picture in front of it. Such a picture is
// taken up again as a picture of its own: a GOP header, a picture header and a picture coding
// extension are made for it (the sequence header and extensions in front of the last GOP
// header, that GOP's time code moved on by the pictures since, temporal reference from the B
// pictures that follow it, the coding extension of the last I picture) and written over the
// bytes the loss left in front of its first whole slice, as a repair of the file's table.
//
// It is taken up only when the first start code after the loss is a slice of a lower row than
// the last one before it, the next picture header after those slices starts the temporal
// references again (a new GOP), the bytes in front of the slice hold the made headers, and the
// slices up to the next loss read whole as an I picture under them (at least two rows).
// The rows the loss took stay missing; readers mend them as they mend other losses.
#pragma once

#include <cstdint>
#include <string>

class QKZ_TSRepairs;

void qkzRepairLostHeaders(const std::string& name, int pid, int packetSize, int64_t before, int64_t after,
                          QKZ_TSRepairs& repairs);
