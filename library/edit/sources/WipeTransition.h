// Wipe and roll transitions, chosen by a WIPE entry's code through a registry of factories:
// code 0 the wipe (the incoming picture slides in from the right over the outgoing one), code 1
// the roll (both pictures move left together). Both are two-source transitions whose mixes are
// byte copies split at an edge that moves right to left by paddedWidth / n samples a picture.
#pragma once

#include <string>
#include <vector>

#include "edit/sources/TransYbrImgSrc.h"

class QKZ_WipeFactory {
public:
    virtual ~QKZ_WipeFactory() = default;
    virtual bool matches(int code) const = 0;
    // A new transition over the ranges (an empty handle when it cannot be allocated).
    virtual QKZ_TransYbrImgSrcHndle create(const std::string& fileA, const TimeCode& inA, const std::string& fileB,
                                           const TimeCode& inB, const TimeCode& outB,
                                           const QKZ_TCFrameRate* rate) const = 0;
};

class QKZ_WipeTransitionImgSrcFactory : public QKZ_WipeFactory {
public:
    bool matches(int code) const override { return code == 0; }
    QKZ_TransYbrImgSrcHndle create(const std::string& fileA, const TimeCode& inA, const std::string& fileB,
                                   const TimeCode& inB, const TimeCode& outB,
                                   const QKZ_TCFrameRate* rate) const override;
};

class QKZ_RollTransitionImgSrcFactory : public QKZ_WipeFactory {
public:
    bool matches(int code) const override { return code == 1; }
    QKZ_TransYbrImgSrcHndle create(const std::string& fileA, const TimeCode& inA, const std::string& fileB,
                                   const TimeCode& inB, const TimeCode& outB,
                                   const QKZ_TCFrameRate* rate) const override;
};

// Edge k = W - trunc(W x p) with W the output's padded width: columns before k show a, the
// rest b's first columns. Chroma edge (chroma width x k) / W.
class QKZ_WipeTransitionImgSrc : public QKZ_TransYbrImgSrc {
public:
    using QKZ_TransYbrImgSrc::QKZ_TransYbrImgSrc;
    void mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) override;
};

// Shift s = trunc(W x p): a's columns from s on fill the first W - s columns, b's first columns
// the rest. Chroma shift (chroma width x s) / W, edge (chroma width x (W - s)) / W.
class QKZ_RollTransitionImgSrc : public QKZ_TransYbrImgSrc {
public:
    using QKZ_TransYbrImgSrc::QKZ_TransYbrImgSrc;
    void mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) override;
};

// The registry, built on first use: the wipe factory, then the roll factory, then whatever
// registerWipeFactory appended. Lookups walk it in this order.
std::vector<const QKZ_WipeFactory*>& wipeFactoryRegistry();
// Appends a factory (not owned; it must outlive every lookup).
void registerWipeFactory(const QKZ_WipeFactory* factory);
// The transition of the first factory that matches the code, in a new handle (count 1); an
// empty handle, and nothing reported, when none matches.
QKZ_TransYbrImgSrcHndle createWipeImgSrc(int code, const std::string& fileA, const TimeCode& inA,
                                         const std::string& fileB, const TimeCode& inB, const TimeCode& outB,
                                         const QKZ_TCFrameRate* rate);
