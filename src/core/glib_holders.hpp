#pragma once
// Owning holders for GLib, GObject and other C library resources: a reference or allocation lives
// in one of these from the call that hands it over to the end of its scope, so that no early
// return can leak it and no exit path has to remember to free it.
#include <glib-object.h>

#include <memory>

namespace qd {

// Frees with Free, a C function taking the pointer; a null pointer is left alone, as not every
// C free function accepts one.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

// A pointer to T that Free releases: the form for a library's own types, such as
// Holder<WebKitUserScript, webkit_user_script_unref>.
template <class T, auto Free>
using Holder = std::unique_ptr<T, FreeWith<Free>>;

// One reference to a GObject of type T.
template <class T>
using GPtr = Holder<T, g_object_unref>;

using BytesPtr = Holder<GBytes, g_bytes_unref>;
using VariantPtr = Holder<GVariant, g_variant_unref>;
using ErrorPtr = Holder<GError, g_error_free>;
using HashTablePtr = Holder<GHashTable, g_hash_table_unref>;
using MainContextPtr = Holder<GMainContext, g_main_context_unref>;
using SourcePtr = Holder<GSource, g_source_unref>;
// A string GLib allocated, freed with g_free.
using GCharPtr = Holder<gchar, g_free>;
// A NULL-terminated array of GLib strings, freed with g_strfreev.
using StrvPtr = Holder<gchar*, g_strfreev>;

// A list that owns its elements as well, freeing each with FreeElement.
template <auto FreeFull, auto FreeElement>
struct FreeFullWith {
  template <class List>
  void operator()(List* l) const noexcept {
    FreeFull(l, FreeElement);
  }
};
// A list of GObject references.
using ObjectListPtr = std::unique_ptr<GList, FreeFullWith<g_list_free_full, g_object_unref>>;
// A list of GLib strings.
using StringSListPtr = std::unique_ptr<GSList, FreeFullWith<g_slist_free_full, g_free>>;

}  // namespace qd
