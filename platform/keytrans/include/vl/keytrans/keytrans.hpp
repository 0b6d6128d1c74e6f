#pragma once
// Everything of vl::keytrans. Prefer including the one header you use.

#include <vl/keytrans/directory.hpp>
#include <vl/keytrans/error.hpp>
#include <vl/keytrans/lookup.hpp>
#include <vl/keytrans/tree.hpp>
#include <vl/keytrans/vrf.hpp>
