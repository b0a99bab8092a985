#include "pagerank_kernel.hpp"
