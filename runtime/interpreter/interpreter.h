// The bytecode interpreter: instruction set, execution engine, calling and listing.
#pragma once
