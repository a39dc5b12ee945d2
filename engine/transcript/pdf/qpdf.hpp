// qpdf's headers, as the PDF writer uses them: objects, the document, its writer and the buffer
// pipelines. Include them through this file only.
//
// With clang against this libstdc++, qpdf's JSON.hh does not compile: class JSON holds, in a class of
// its own, a std::vector<JSON> while JSON is still incomplete, and from C++20 on clang instantiates
// that vector's constexpr destructor there. Nothing here uses qpdf's JSON, and the headers below only
// declare functions that return it, so under clang the class is declared and its header left out.
#pragma once

#if defined(__clang__)
class JSON;
#define JSON_HH
#endif

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
