"""Writes the small speaker models the Voice Lock tests run.

They meet the speaker model's contract (input 0: f32 [1, n, 80] log-mel
frames; output 0: an f32 embedding) and are built at build time, so no
binary model is kept in the repository.

  spectral_shape.onnx  per-band variance of the features over time, centred
                       across bands and projected to 32 values: voices whose
                       energy sits in different bands point different ways.
  silent.onnx          an all-zero embedding of 80 values.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def features_input():
    return helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "n", 80])


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    onnx.save(model, path)


def spectral_shape(path):
    rng = np.random.default_rng(2024)
    centring = np.eye(80) - np.full((80, 80), 1.0 / 80)
    projection = (centring @ rng.standard_normal((80, 32))).astype(np.float32)
    nodes = [
        helper.make_node("Mul", ["features", "features"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["variance"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["variance", "projection"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "spectral_shape", [features_input()],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 32])],
        initializer=[numpy_helper.from_array(projection, "projection")])
    save(graph, path)


def silent(path):
    zero = numpy_helper.from_array(np.zeros((1, 1, 1), dtype=np.float32), "zero")
    nodes = [
        helper.make_node("Mul", ["features", "zero"], ["zeros"]),
        helper.make_node("ReduceMean", ["zeros"], ["embedding"], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "silent", [features_input()],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 80])],
        initializer=[zero])
    save(graph, path)


if __name__ == "__main__":
    out = sys.argv[1]
    spectral_shape(f"{out}/spectral_shape.onnx")
    silent(f"{out}/silent.onnx")
