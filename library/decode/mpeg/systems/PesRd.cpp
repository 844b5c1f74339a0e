#include "decode/mpeg/systems/PesRd.h"

QKZ_TimeStamp& QKZ_PesRd::PTS() {
    parseBufferedStamps();
    return pts_;
}

QKZ_TimeStamp& QKZ_PesRd::DTS() {
    parseBufferedStamps();
    return dts_;
}

bool QKZ_PesRd::hasPTS() {
    parseBufferedStamps();
    return hasPTS_;
}

QKZ_TimeStamp QKZ_PesRd::getFirstPTS(int64_t from) { return searchFirstPTS(from); }

QKZ_TimeStamp QKZ_PesRd::getLastPTS(int64_t end) { return searchLastPTS(end); }

int QKZ_PesRd::seek(int64_t offset) { return seekResync(offset); }

int QKZ_PesRd::seekWithin(int64_t offset, int64_t limit) { return seekResync(offset, limit); }

int64_t QKZ_PesRd::backwardSearch(int64_t position, int64_t lower) {
    return findPacketBackward(streamId_, position, kQkzBackwardStep, lower);
}

int64_t QKZ_PesRd::forwardSearch(int64_t from, int64_t limit) { return findStartCodeOf(streamId_, from, limit); }

int64_t QKZ_PesRd::findPacketBackward(int id, int64_t position, int64_t step, int64_t lower) {
    return findPacketBackwardBy(
        [this](const QKZ_StartCode::IsA& pred, int64_t from, int64_t limit) { return findStartCode(pred, from, limit); },
        id, position, step, lower);
}

int64_t QKZ_PesRd::findStartCodeOf(int value, int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsA(value), from, limit);
}

int64_t QKZ_PesRd::findPacketStartCode(int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsAPacket(), from, limit);
}

int64_t QKZ_PesRd::findVideoStartCode(int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsAVideo(), from, limit);
}

int64_t QKZ_PesRd::findAudioStartCode(int64_t from, int64_t limit) {
    return findStartCode(QKZ_StartCode::IsAAudio(), from, limit);
}
