// The image library: images, shapes, rasterizer, painters, PNG, blur and the worker pool.
#pragma once
