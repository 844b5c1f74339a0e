// The registry of splitter factories. It is built on first use, in the one order written
// below, so no link or start-up order can drop or reorder a factory.
#include "app/scd/CutSplitter.h"
#include "app/scd/DsvSplitter.h"
#include "app/scd/MotionEventSplitter.h"
#include "app/scd/NthSplitter.h"
#include "app/scd/Splitter.h"

#include <strings.h>

namespace {

// One template serves every built-in splitter: T only needs a default constructor, and its
// parameters follow later through setParameters.
template <typename T>
class NamedFactory : public QKZ_SplitterFactory {
public:
    explicit NamedFactory(const char* n) : name(n) {}
    bool matches(const std::string& other) const override { return strcasecmp(other.c_str(), name) == 0; }
    std::unique_ptr<QKZ_Splitter> create() const override { return std::make_unique<T>(); }

private:
    // Not copied, so the text must outlive the factory; the registry passes string literals.
    const char* name;
};

}  // namespace

std::vector<std::unique_ptr<QKZ_SplitterFactory>>& QKZ_SplitterFactory::registry() {
    // A lambda fills the list because unique_ptr elements cannot be copied out of an initializer
    // list. The language runs this initializer once, even when several threads arrive together.
    static std::vector<std::unique_ptr<QKZ_SplitterFactory>> list = [] {
        std::vector<std::unique_ptr<QKZ_SplitterFactory>> l;
        l.push_back(std::make_unique<NamedFactory<QKZ_CutSplitter>>("cut"));
        l.push_back(std::make_unique<NamedFactory<QKZ_DsvSplitter>>("dissolve"));
        l.push_back(std::make_unique<NamedFactory<QKZ_NthSplitter>>("nth"));
        l.push_back(std::make_unique<NamedFactory<QKZ_MotionEventSplitter>>("motion"));
        l.push_back(std::make_unique<NamedFactory<QKZ_CameraEventSplitter>>("camera"));
        l.push_back(std::make_unique<NamedFactory<QKZ_EventSplitter>>("event"));
        l.push_back(std::make_unique<NamedFactory<QKZ_PanSplitter>>("pan"));
        return l;
    }();
    return list;
}

void QKZ_SplitterFactory::registerFactory(std::unique_ptr<QKZ_SplitterFactory> factory) {
    // Going through registry() builds the built-in entries first, so an added factory lands behind
    // them. A null factory is ignored, which lets createSplitter use each entry without a check.
    if (factory) registry().push_back(std::move(factory));
}

std::unique_ptr<QKZ_Splitter> QKZ_SplitterFactory::createSplitter(const std::string& name,
                                                                 const QKZ_SplitterParameters& texts) {
    if (texts.size() % 2 != 0) return nullptr;
    // The first match wins, so a factory added later under the name "cut" or "CUT" is not reached.
    for (const auto& factory : registry()) {
        if (factory->matches(name)) {
            std::unique_ptr<QKZ_Splitter> splitter = factory->create();
            splitter->setParameters(texts);
            return splitter;
        }
    }
    return nullptr;
}
