// Reference-counted handles. A handle shares an object with its copies through one control
// block that holds the count and the object; the handle that drops the last share frees the
// block, and the block deletes the object through its virtual destructor. Handles are not
// thread-safe: a handle and its copies belong to one thread at a time.
//
// A typed handle derives from Hndle, adds its typed pointer(s) to the shared object, adopts a
// new object with adopt(), and copies or assigns the base before its own pointers; the base
// alone counts and frees.
#pragma once

#include <cstdint>

class Hndle {
public:
    Hndle() = default;
    Hndle(const Hndle& other) : count(acquire(other.count)) {}
    // Shares the other handle's object; the share given up may free this handle's old one.
    Hndle& operator=(const Hndle& other) {
        if (count != other.count) {
            Control* taken = acquire(other.count);
            release();
            count = taken;
        }
        return *this;
    }
    virtual ~Hndle() { release(); }
    virtual bool isValid() const { return count != nullptr; }

    // Handles sharing the object (0 for an empty handle).
    int useCount() const { return count ? count->shares : 0; }

protected:
    // What the shares have in common: their number, and the object the last one frees.
    struct Control {
        int32_t shares = 1;
        virtual ~Control() = default;
    };
    template <class T>
    struct Owner final : Control {
        explicit Owner(T* o) : object(o) {}
        ~Owner() override { delete object; }
        T* object;
    };

    // Gives up this handle's share and makes it the first share of a new object (an empty
    // handle for null). The handle takes ownership of object.
    template <class T>
    void adopt(T* object) {
        release();
        if (object) count = new Owner<T>(object);
    }
    // Gives up this handle's share, freeing the object with the last one; the handle is empty.
    void release() {
        if (count && --count->shares == 0) delete count;
        count = nullptr;
    }

    Control* count = nullptr;

private:
    static Control* acquire(Control* control) {
        if (control) ++control->shares;
        return control;
    }
};

// The common typed handle: one pointer to a shared object of interface T.
template <class T>
class QKZ_Handle : public Hndle {
public:
    QKZ_Handle() = default;
    explicit QKZ_Handle(T* object) { reset(object); }
    QKZ_Handle(const QKZ_Handle& other) : Hndle(other), object_(other.isValid() ? other.object_ : nullptr) {}
    QKZ_Handle& operator=(const QKZ_Handle& other) {
        if (object_ == other.object_) return *this;
        Hndle::operator=(other);
        object_ = other.object_;
        return *this;
    }
    ~QKZ_Handle() override = default;

    bool isValid() const override { return object_ != nullptr && count != nullptr; }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }

protected:
    // Makes this handle the first share of a new object (null: empty).
    void reset(T* object) {
        adopt(object);
        object_ = object;
    }

    T* object_ = nullptr;
};
