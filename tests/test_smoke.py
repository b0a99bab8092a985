def test_import():
    import norvane.di_graph, norvane.pagerank
