// std::expected for the fuzzing build only.
//
// The program is C++23 and uses std::expected throughout (tu::Result). The
// fuzzing build needs clang for libFuzzer, and Debian's clang 14 cannot use
// the std::expected of GCC 12's standard library (that header stays empty
// for it: clang 14 lacks conditionally trivial special members). This file
// is force-included into the fuzzing build (and only there) and supplies the
// part of std::expected and std::unexpected that the fuzzed code uses, with
// the standard's meaning. Where the library has std::expected it does
// nothing.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

// Keeps either a value or an error in one union, with has_ telling which member is alive. An
// unexpected carries an error into an expected through its converting constructors and
// assignments, and the void form stores an error or nothing. Because the union's members are built
// and destroyed by hand, has_ must agree with the live member whenever Destroy runs. value()
// checks the flag and throws bad_expected_access; the operators and error() leave that check to
// the caller.
template <class E>
class unexpected {
 public:
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           !is_same_v<remove_cvref_t<Err>, in_place_t> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// The constructor takes an Err, from which E cannot be deduced, so this guide supplies it. Taking
// E by value decays arrays: unexpected("x") is an unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // Explicit, so that a bare {} does not turn into this tag.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

namespace expected_compat_detail {
// Lets the converting members of expected turn away an unexpected, which would otherwise be taken
// as a value wherever T can be built from it.
template <class T>
struct is_unexpected : false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : true_type {};
}  // namespace expected_compat_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  expected() requires is_default_constructible_v<T> : has_(true) { ::new (&val_) T(); }
  // Implicit, so a function can return a plain value. The constraints leave copies, the in_place
  // tag and errors to their own constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !expected_compat_detail::is_unexpected<remove_cvref_t<U>>::value &&
           is_constructible_v<T, U>) expected(U&& v)
      : has_(true) {
    ::new (&val_) T(std::forward<U>(v));
  }
  // G may differ from E as long as E can be built from it: an unexpected<const char*> can fill an
  // expected whose error is a std::string.
  template <class G>
  expected(const unexpected<G>& u) : has_(false) {
    ::new (&err_) E(u.error());
  }
  template <class G>
  expected(unexpected<G>&& u) : has_(false) {
    ::new (&err_) E(std::move(u).error());
  }
  template <class... A>
  explicit expected(in_place_t, A&&... a) : has_(true) {
    ::new (&val_) T(std::forward<A>(a)...);
  }
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : has_(false) {
    ::new (&err_) E(std::forward<A>(a)...);
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_) {
      ::new (&val_) T(o.val_);
    } else {
      ::new (&err_) E(o.err_);
    }
  }
  // The source keeps its flag and a moved-from member, which its own destructor still destroys.
  // The noexcept condition lets containers such as std::vector move elements when they grow.
  expected(expected&& o) noexcept(
      is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_) {
      ::new (&val_) T(std::move(o.val_));
    } else {
      ::new (&err_) E(std::move(o.err_));
    }
  }
  ~expected() { Destroy(); }

  expected& operator=(const expected& o) {
    // Without this test, self-assignment would destroy the content before copying it.
    if (this != &o) {
      Destroy();
      // Only after Destroy, which needs the old flag to pick the member to end. The new member is
      // then constructed afresh, even when both sides hold the same kind.
      has_ = o.has_;
      if (has_) {
        ::new (&val_) T(o.val_);
      } else {
        ::new (&err_) E(o.err_);
      }
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept(
      is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      Destroy();
      has_ = o.has_;
      if (has_) {
        ::new (&val_) T(std::move(o.val_));
      } else {
        ::new (&err_) E(std::move(o.err_));
      }
    }
    return *this;
  }
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> &&
           !expected_compat_detail::is_unexpected<remove_cvref_t<U>>::value &&
           is_constructible_v<T, U>) expected&
  operator=(U&& v) {
    Destroy();
    ::new (&val_) T(std::forward<U>(v));
    // Set after Destroy has read the old flag and the new value exists.
    has_ = true;
    return *this;
  }
  // Taken by value, so an error copied from this same object is already held apart when Destroy
  // runs.
  template <class G>
  expected& operator=(unexpected<G> u) {
    Destroy();
    ::new (&err_) E(std::move(u).error());
    has_ = false;
    return *this;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // Does not test has_. Reading the value while an error is held is undefined, so callers test
  // first.
  T* operator->() noexcept { return &val_; }
  const T* operator->() const noexcept { return &val_; }
  T& operator*() & noexcept { return val_; }
  const T& operator*() const& noexcept { return val_; }
  T&& operator*() && noexcept { return std::move(val_); }
  T& value() & {
    // The exception carries its own copy of the error, so it does not depend on this object's
    // lifetime.
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  const T& value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  T&& value() && {
    if (!has_) throw bad_expected_access<E>(err_);
    return std::move(val_);
  }
  E& error() & noexcept { return err_; }
  const E& error() const& noexcept { return err_; }
  E&& error() && noexcept { return std::move(err_); }
  template <class U>
  T value_or(U&& v) const& {
    // The fallback is converted to T only when there is no value, though the caller's argument
    // expression is evaluated either way.
    return has_ ? val_ : static_cast<T>(std::forward<U>(v));
  }
  template <class U>
  T value_or(U&& v) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(v));
  }

 private:
  // Leaves no live member behind. The caller must construct one and make has_ match before this
  // object is used or destroyed again.
  void Destroy() {
    if (has_) {
      val_.~T();
    } else {
      err_.~E();
    }
  }

  // The anonymous union stops the compiler from constructing or destroying either member by
  // itself, so T and E need no default constructor.
  union {
    T val_;
    E err_;
  };
  bool has_;
};

// Success has no payload here, so err_ is alive only while has_ is false, and copies and moves
// touch it only then.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  expected() noexcept : has_(true) {}
  template <class G>
  expected(const unexpected<G>& u) : has_(false) {
    ::new (&err_) E(u.error());
  }
  template <class G>
  expected(unexpected<G>&& u) : has_(false) {
    ::new (&err_) E(std::move(u).error());
  }
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : has_(false) {
    ::new (&err_) E(std::forward<A>(a)...);
  }
  expected(const expected& o) : has_(o.has_) {
    if (!has_) ::new (&err_) E(o.err_);
  }
  expected(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) : has_(o.has_) {
    if (!has_) ::new (&err_) E(std::move(o.err_));
  }
  ~expected() { Destroy(); }
  expected& operator=(const expected& o) {
    if (this != &o) {
      Destroy();
      has_ = o.has_;
      // Copying a success constructs nothing, since Destroy has already ended any old error.
      if (!has_) ::new (&err_) E(o.err_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      Destroy();
      has_ = o.has_;
      if (!has_) ::new (&err_) E(std::move(o.err_));
    }
    return *this;
  }
  template <class G>
  expected& operator=(unexpected<G> u) {
    Destroy();
    ::new (&err_) E(std::move(u).error());
    has_ = false;
    return *this;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // Does nothing, but lets generic code dereference any result, whether or not it has a value
  // type.
  void operator*() const noexcept {}
  void value() const {
    if (!has_) throw bad_expected_access<E>(err_);
  }
  E& error() & noexcept { return err_; }
  const E& error() const& noexcept { return err_; }
  E&& error() && noexcept { return std::move(err_); }

 private:
  void Destroy() {
    // A success has nothing to destroy; running E's destructor then would act on an object that
    // was never built.
    if (!has_) err_.~E();
  }

  // A union even for one member, so that a success does not construct an E.
  union {
    E err_;
  };
  bool has_;
};

}  // namespace std

#endif  // !__cpp_lib_expected
