// Owning wrappers for GLib objects: each GObject is held by exactly one C++ owner that took its own
// reference, and every signal connection is undone before its owner goes away.
#pragma once

#include <glib-object.h>

#include <utility>

namespace shell::detail {

template <class T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller already owns (a `_new` result, floating refs sunk).
    static GObjectPtr adopt(T* object) {
        GObjectPtr p;
        if (object != nullptr && g_object_is_floating(object)) {
            g_object_ref_sink(object);
        }
        p.object_ = object;
        return p;
    }
    // Takes a new reference to an object someone else owns.
    static GObjectPtr ref(T* object) {
        GObjectPtr p;
        p.object_ = object == nullptr ? nullptr : static_cast<T*>(g_object_ref_sink(object));
        return p;
    }

    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() {
        if (object_ != nullptr) {
            g_object_unref(std::exchange(object_, nullptr));
        }
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// One signal handler, disconnected when this goes away.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : instance_(instance), id_(g_signal_connect(instance, signal, callback, data)) {}
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            instance_ = std::exchange(other.instance_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (instance_ != nullptr && id_ != 0 && g_signal_handler_is_connected(instance_, id_)) {
            g_signal_handler_disconnect(instance_, id_);
        }
        instance_ = nullptr;
        id_ = 0;
    }

  private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

}  // namespace shell::detail
