// Reference-counted handles. A handle shares an object with its copies through one counter;
// the handle that drops the last share deletes the object. Handles are not thread-safe: a
// handle and its copies belong to one thread at a time.
#pragma once

class Hndle {
public:
    Hndle() = default;
    virtual ~Hndle() { release(); }
    virtual bool isValid() const { return count != nullptr; }

    // Last step of a counted assignment: take over the other handle's counter (already raised).
    void setCount(const Hndle& other) {
        if (!other.count) {
            count = nullptr;
            return;
        }
        if (count && *count < 1) delete count;
        count = other.count;
    }

    int useCount() const { return count ? *count : 0; }

protected:
    // Drops this handle's share of the counter, freeing it at zero.
    void release() {
        if (count) {
            if (--*count == 0) delete count;
            count = nullptr;
        }
    }

    int* count = nullptr;
};

// The common typed handle: one pointer to a shared object of interface T.
template <class T>
class QKZ_Handle : public Hndle {
public:
    QKZ_Handle() = default;
    explicit QKZ_Handle(T* object) : object_(object) {
        if (object_) count = new int(1);
    }
    QKZ_Handle(const QKZ_Handle& other) {
        if (other.count) {
            count = other.count;
            ++*count;
        }
        if (other.isValid()) object_ = other.object_;
    }
    QKZ_Handle& operator=(const QKZ_Handle& other) {
        if (object_ == other.object_) return *this;
        if (other.isValid()) ++*other.count;
        if (isValid()) {
            if (--*count == 0) {
                delete object_;
                delete count;
                object_ = nullptr;
                count = nullptr;
            }
        }
        setCount(other);
        object_ = other.object_;
        return *this;
    }
    ~QKZ_Handle() override {
        if (count && *count == 1 && object_) {
            delete object_;
            object_ = nullptr;
        }
    }

    bool isValid() const override { return object_ != nullptr && count != nullptr; }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }

protected:
    T* object_ = nullptr;
};
