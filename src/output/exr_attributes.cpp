// SPDX-License-Identifier: MIT
#include "output/exr_attributes.h"

#include <cstring>

namespace {

// Layout attributes of an input, which the output sets for itself or has
// no use for.
bool own_layout(const char *name)
{
    // Names are compared whole and case-sensitively. Exr_Writer copies attributes after it has set
    // its own windows, compression and channels, so a layout name missing from this list would
    // have the input's value set on top of the output's.
    static const char *const names[] = {"channels",   "compression",        "dataWindow",        "displayWindow",
                                        "lineOrder",  "pixelAspectRatio",   "screenWindowCenter", "screenWindowWidth",
                                        "tiles",      "chunkCount",         "type",              "name",
                                        "version"};
    for (const char *own : names)
        if (std::strcmp(name, own) == 0)
            return true;
    return false;
}

// Sets attribute, of an input, on part of the output.
exr_result_t copy_attribute(exr_context_t out, int part, const exr_attribute_t &a)
{
    const char *const name = a.name;
    // The tag tells which member of the attribute's union holds the value, so a case must read the
    // member that belongs to its own type. Compression, environment map and line order are held as
    // one byte in uc, hence the casts to their enumerations.
    switch (a.type) {
    case EXR_ATTR_BOX2I: return exr_attr_set_box2i(out, part, name, a.box2i);
    case EXR_ATTR_BOX2F: return exr_attr_set_box2f(out, part, name, a.box2f);
    case EXR_ATTR_CHLIST: return exr_attr_set_channels(out, part, name, a.chlist);
    case EXR_ATTR_CHROMATICITIES: return exr_attr_set_chromaticities(out, part, name, a.chromaticities);
    case EXR_ATTR_COMPRESSION: return exr_attr_set_compression(out, part, name, static_cast<exr_compression_t>(a.uc));
    case EXR_ATTR_DOUBLE: return exr_attr_set_double(out, part, name, a.d);
    case EXR_ATTR_ENVMAP: return exr_attr_set_envmap(out, part, name, static_cast<exr_envmap_t>(a.uc));
    case EXR_ATTR_FLOAT: return exr_attr_set_float(out, part, name, a.f);
    case EXR_ATTR_FLOAT_VECTOR:
        return exr_attr_set_float_vector(out, part, name, a.floatvector->length, a.floatvector->arr);
    case EXR_ATTR_INT: return exr_attr_set_int(out, part, name, a.i);
    case EXR_ATTR_KEYCODE: return exr_attr_set_keycode(out, part, name, a.keycode);
    case EXR_ATTR_LINEORDER: return exr_attr_set_lineorder(out, part, name, static_cast<exr_lineorder_t>(a.uc));
    case EXR_ATTR_M33F: return exr_attr_set_m33f(out, part, name, a.m33f);
    case EXR_ATTR_M33D: return exr_attr_set_m33d(out, part, name, a.m33d);
    case EXR_ATTR_M44F: return exr_attr_set_m44f(out, part, name, a.m44f);
    case EXR_ATTR_M44D: return exr_attr_set_m44d(out, part, name, a.m44d);
    case EXR_ATTR_PREVIEW: return exr_attr_set_preview(out, part, name, a.preview);
    case EXR_ATTR_RATIONAL: return exr_attr_set_rational(out, part, name, a.rational);
    case EXR_ATTR_STRING: return exr_attr_set_string(out, part, name, a.string->str);
    case EXR_ATTR_STRING_VECTOR: {
        // The setter wants an array of plain C strings, while the attribute holds records of a
        // length and a pointer. Only the array of pointers is built here; the characters stay in
        // the input's context, which must outlive the call.
        std::vector<const char *> strings;
        for (int32_t i = 0; i < a.stringvector->n_strings; ++i)
            strings.push_back(a.stringvector->strings[i].str);
        return exr_attr_set_string_vector(out, part, name, a.stringvector->n_strings, strings.data());
    }
    case EXR_ATTR_TILEDESC: return exr_attr_set_tiledesc(out, part, name, a.tiledesc);
    case EXR_ATTR_TIMECODE: return exr_attr_set_timecode(out, part, name, a.timecode);
    case EXR_ATTR_V2I: return exr_attr_set_v2i(out, part, name, a.v2i);
    case EXR_ATTR_V2F: return exr_attr_set_v2f(out, part, name, a.v2f);
    case EXR_ATTR_V2D: return exr_attr_set_v2d(out, part, name, a.v2d);
    case EXR_ATTR_V3I: return exr_attr_set_v3i(out, part, name, a.v3i);
    case EXR_ATTR_V3F: return exr_attr_set_v3f(out, part, name, a.v3f);
    case EXR_ATTR_V3D: return exr_attr_set_v3d(out, part, name, a.v3d);
    default: {
        // Of a type OpenEXR does not know: its bytes as they were read. An
        // empty one says nothing, and OpenEXR 3.1 never frees the copy it
        // makes of one.
        if (a.opaque->size == 0)
            return EXR_ERR_SUCCESS;
        // The type goes by its name, since the tag says no more than that the type is an unknown
        // one.
        return exr_attr_set_user(out, part, name, a.type_name, a.opaque->size, a.opaque->packed_data);
    }
    }
}

}  // namespace

// Channels are tested first, as they need no source. An attribute count that cannot be read gives
// false, and an attribute that cannot be read is passed over, so a failure here does not stop the
// output.
bool exr_needs_long_names(exr_const_context_t source, const std::vector<Exr_Channel> &channels)
{
    // Lengths are without the terminating null: a name of 31 characters still passes as short, one
    // of 32 needs the flag.
    constexpr size_t short_name = 31;
    for (const Exr_Channel &channel : channels)
        if (channel.name.size() > short_name)
            return true;
    int32_t count = 0;
    if (!source || exr_get_attribute_count(source, 0, &count) != EXR_ERR_SUCCESS)
        return false;
    // Attributes that own_layout would leave out are tested too, by name and by type name.
    for (int32_t i = 0; i < count; ++i) {
        const exr_attribute_t *attribute = nullptr;
        if (exr_get_attribute_by_index(source, 0, EXR_ATTR_LIST_FILE_ORDER, i, &attribute) == EXR_ERR_SUCCESS &&
            (std::strlen(attribute->name) > short_name || std::strlen(attribute->type_name) > short_name))
            return true;
    }
    return false;
}

// Unlike exr_needs_long_names, this does not test source for null, so the caller must. It has to
// run before the header is written. The first failure ends the loop and is returned; attributes
// set before it stay on the part.
exr_result_t copy_exr_attributes(exr_const_context_t source, exr_context_t out, int part)
{
    int32_t count = 0;
    // A failure here leaves code set, so the loop does not start and the failure is what the
    // caller gets.
    exr_result_t code = exr_get_attribute_count(source, 0, &count);
    for (int32_t i = 0; code == EXR_ERR_SUCCESS && i < count; ++i) {
        const exr_attribute_t *attribute = nullptr;
        code = exr_get_attribute_by_index(source, 0, EXR_ATTR_LIST_FILE_ORDER, i, &attribute);
        // A skipped attribute leaves code at success, and the loop goes on to the next one.
        if (code == EXR_ERR_SUCCESS && !own_layout(attribute->name))
            code = copy_attribute(out, part, *attribute);
    }
    return code;
}
