#include "decode/mpeg/navigate/AudNavigator.h"

QKZ_AudNavigator::QKZ_AudNavigator(QKZ_AudRdBS*) {}

QKZ_AudNavigator::~QKZ_AudNavigator() = default;

QKZ_Offset QKZ_AudNavigator::getAudioLocation(QKZ_TimeStamp) { return qkzNullOffset; }
