"""Operator combinators: operators made from implementation classes and their schema documents."""
