// The script compiler: tokenizer, parser and code generator, loading and linking.
#pragma once
