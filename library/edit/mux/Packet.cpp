/*
 * Holds one unit's time stamps at a time, with flag bits telling which of them are valid.
 */
#include "edit/mux/Packet.h"

void QKZ_Packet::storePTS(QKZ_TimeStamp p) {
    if (ptsPending()) return;
    pts = p;
    // Clearing the DTS flag keeps a dts left by an earlier unit from being paired with this PTS.
    pesFlags = uint16_t((pesFlags | kQkzPesPTSPending) & ~kQkzPesDTSPending);
}

void QKZ_Packet::storePTSDTS(QKZ_TimeStamp p, QKZ_TimeStamp d) {
    if (ptsPending()) return;
    pts = p;
    dts = d;
    pesFlags = uint16_t(pesFlags | kQkzPesPTSPending | kQkzPesDTSPending);
}
